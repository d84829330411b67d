// What a run replaces or displaces in its store: the content the kept points list goes into the
// version area first, whether a new copy takes its place or a folder of the same name does.
#include "core/backup_run_internal.h"

#include <fcntl.h>

namespace kesto::internal {

namespace fs = std::filesystem;

// The first hit wins, from the placed entries through the newest point to the older ones.
// older_held may be unset, and is asked last.
std::optional<BaseEntry> BackupRun::held_at(const std::string& name) {
  if (const BaseEntry* entry = request_.placed.find(name)) {
    return *entry;
  }
  if (const BaseEntry* entry = newest_point().find(name)) {
    return *entry;
  }
  return request_.older_held ? request_.older_held(name) : std::nullopt;
}

std::optional<BaseEntry> BackupRun::held_at(int folder, const std::string& leaf,
                                            const std::string& name) {
  struct stat st {};
  // The disk is looked at only when neither quick lookup knows the name, which spares older_held
  // the names that are new to the store. An entry returned is thus no proof that the file is
  // there.
  if (request_.placed.find(name) == nullptr && newest_point().find(name) == nullptr &&
      ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;  // nothing there to keep
  }
  return held_at(name);
}

// Tells whether the file on disk is still the content listed. Matching size and time settle it
// without reading; otherwise the hash decides, so a file whose time alone changed still counts. A
// link, an unreadable file or a failed hash gives false.
bool BackupRun::holds_content(int folder, const std::string& leaf, const BaseEntry& held) {
  struct stat st {};
  if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  const auto stored_time = internal::modification_time(st);
  if (static_cast<uint64_t>(st.st_size) == held.file_size && stored_time &&
      internal::stored_time_matches(*stored_time, held.modified_at, granularity_)) {
    return true;
  }
  const internal::Fd in(::openat(folder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) {
    return false;
  }
  const auto digest = internal::hash_descriptor(in.get(), cancel_, env_);
  return digest && Digest(*digest) == held.hash_blake3;
}

std::error_code BackupRun::keep_replaced(int folder, const std::string& leaf, const BaseEntry& held,
                                         bool& moved) {
  // Success here can mean that nothing was done: the version is already held, or the file is not
  // the listed content. moved then stays as the caller set it.
  if (versions_.holds(held.hash_blake3) || !holds_content(folder, leaf, held)) {
    return {};
  }
  return versions_.keep(folder, leaf, held.hash_blake3, moved);
}

std::error_code BackupRun::retire(internal::RootFolder& root, const std::string& relative) {
  const auto [parent, leaf_view] = internal::split_parent(relative);
  const std::string leaf(leaf_view);
  const auto folder = root.folder(parent, /*create=*/false);
  if (!folder) {
    return folder.error();
  }
  if (request_.keep_versions) {
    // Only content that a point lists under a known hash goes to the version area; the rest is
    // unlinked below. Asking versions_ first spares the reading of the file.
    const auto held = held_at(relative);
    if (held && !held->hash_blake3.empty() &&
        (versions_.holds(held->hash_blake3) || holds_content(*folder, leaf, *held))) {
      return versions_.take(*folder, leaf, held->hash_blake3);
    }
  }
  return ::unlinkat(*folder, leaf.c_str(), 0) == 0 ? std::error_code{} : internal::last_error();
}

// A second RootFolder on the store's root, separate from store_, opened at first use and then
// reused. Failure to open it throws, unlike the error codes its callers return.
internal::RootFolder& BackupRun::aside() {
  if (!aside_) {
    auto opened = internal::RootFolder::open(store_.path());
    if (!opened) {
      throw std::system_error(opened.error());
    }
    aside_.emplace(std::move(*opened));
  }
  return *aside_;
}

void BackupRun::count_displaced() {
  // mirror_pass() adds this number to the doomed files before it asks about a mass deletion.
  displaced_ += 1;
  if (request_.type == BackupType::mirror) {
    counters_.files_deleted += 1;
  }
}

std::error_code BackupRun::displace_files_on_way(std::string_view parent) {
  // Tests each prefix from the top: for "a/b/c" it is "a", "a/b", then the whole, when end is
  // npos. At most one file can be in the way, as nothing lies below a file.
  for (size_t end = parent.find('/');; end = parent.find('/', end + 1)) {
    const std::string prefix(parent.substr(0, end));
    const auto [above, leaf] = internal::split_parent(prefix);
    const auto folder = store_.folder(above, /*create=*/false);
    struct stat st {};
    if (!folder || ::fstatat(*folder, std::string(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return {};  // nothing more on the way: the folders are made from here
    }
    if (S_ISREG(st.st_mode)) {
      store_.forget();
      if (const std::error_code error = retire(aside(), prefix)) {
        return error;
      }
      aside().forget();
      count_displaced();
      return {};
    }
    if (!S_ISDIR(st.st_mode) || end == std::string_view::npos) {
      return {};
    }
  }
}

std::error_code BackupRun::displace_tree(const std::string& name) {
  // The names are collected before the first removal, so the walk does not run over a tree that is
  // changing. Only files are retired; the folders remain. An error stops the loop, with the
  // earlier files already gone and counted.
  std::vector<std::string> files;
  internal::walk_tree(store_.path() / name, {.follow_links = false, .one_file_system = true},
                      [&](const TreeEntry& entry) {
                        if (entry.type == TreeEntry::Type::file) {
                          files.push_back(name + "/" + entry.relative.native());
                        }
                        return Visit::go_on;
                      });
  internal::RootFolder& root = aside();
  for (const std::string& relative : files) {
    const bool temporary = relative.ends_with(kPartSuffix);
    if (const std::error_code error = retire(root, relative)) {
      return error;
    }
    if (!temporary) {
      count_displaced();
    }
  }
  root.forget();
  return {};
}

}  // namespace kesto::internal
