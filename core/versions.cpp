#include "core/versions.h"

#include <dirent.h>
#include <fcntl.h>

#include <string>

#include "core/beneath_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using internal::Fd;
using internal::last_error;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string shard_name(const Digest& digest) {
  return digest.hex().substr(0, 2);
}

// Opens name in folder as a folder, making it first when create is set and it is missing.
Fd open_folder(int folder, const char* name, bool create) {
  Fd fd(::openat(folder, name, kFolderFlags));
  if (!fd.valid() && errno == ENOENT && create) {
    if (::mkdirat(folder, name, 0755) != 0 && errno != EEXIST) {
      return Fd();
    }
    fd = Fd(::openat(folder, name, kFolderFlags));
  }
  return fd;
}

// The names in an open folder, "." and ".." left out, each with its type when the listing gives
// one; the folder's descriptor stays open.
std::vector<std::pair<std::string, unsigned char>> entries_of(int folder) {
  std::vector<std::pair<std::string, unsigned char>> names;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return names;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name, entry->d_type);
    }
  }
  ::closedir(dir);
  return names;
}

bool is_folder_entry(int folder, const std::string& name, unsigned char type) {
  if (type != DT_UNKNOWN) {
    return type == DT_DIR;
  }
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A content's name: 64 lower-case hexadecimal characters, beginning with its shard's two.
std::optional<Digest> digest_named(std::string_view shard, std::string_view name) {
  if (name.size() != 2 * Digest::kSize || !name.starts_with(shard) ||
      name.find_first_not_of(kHexDigits) != std::string_view::npos) {
    return std::nullopt;
  }
  return Digest(name);
}

// Removes a file or, emptied first, a folder that has no business in the area.
void remove_stray(int folder, const std::string& name, unsigned char type) {
  if (is_folder_entry(folder, name, type)) {
    const Fd inner(::openat(folder, name.c_str(), kFolderFlags));
    if (inner.valid()) {
      for (const auto& [child, child_type] : entries_of(inner.get())) {
        remove_stray(inner.get(), child, child_type);
      }
    }
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    return;
  }
  ::unlinkat(folder, name.c_str(), 0);
}

}  // namespace

bool in_version_area(std::string_view catalog_path) {
  return catalog_path.starts_with(kVersionFolder) &&
         (catalog_path.size() == kVersionFolder.size() ||
          catalog_path[kVersionFolder.size()] == '/');
}

fs::path version_path(const fs::path& store_root, const Digest& digest) {
  const std::string hex = digest.hex();
  return store_root / kVersionFolder / hex.substr(0, 2) / hex;
}

ContentPlaces content_places(const fs::path& store_root, const fs::path& stored, uint64_t size,
                             std::optional<Instant> modified, const Digest& digest) {
  ContentPlaces found;
  const auto st = internal::stat_path(stored, /*follow_links=*/false);
  found.path_is_file = st && S_ISREG(st->st_mode);
  if (found.path_is_file && !digest.empty()) {
    const auto stored_time = internal::modification_time(*st);
    found.path_changed = static_cast<uint64_t>(st->st_size) != size ||
                         (modified && (!stored_time || !internal::stored_time_matches(
                                                           *stored_time, *modified, std::nullopt)));
  }
  if (digest.empty()) {
    found.places[0] = stored;
    return found;
  }
  found.count = 2;
  found.places[0] = version_path(store_root, digest);
  found.places[1] = stored;
  return found;
}

bool ContentPlaces::any_file() const {
  if (path_is_file) {
    return true;
  }
  for (size_t i = 0; i < count; ++i) {
    if (const auto st = internal::stat_path(places[i], /*follow_links=*/false);
        st && S_ISREG(st->st_mode)) {
      return true;
    }
  }
  return false;
}

int VersionArea::shard(const Digest& digest, bool create) {
  if (!area_.valid()) {
    area_ = open_folder(root_, std::string(kVersionFolder).c_str(), create);
    if (!area_.valid()) {
      return -1;
    }
  }
  // The first byte of the digest is its shard: "ab" for 0xab.
  const std::string name = shard_name(digest);
  const size_t index = std::stoul(name, nullptr, 16);
  if (!shards_[index].valid()) {
    shards_[index] = open_folder(area_.get(), name.c_str(), create);
  }
  return shards_[index].get();
}

bool VersionArea::holds(const Digest& digest) {
  const int folder = shard(digest, /*create=*/false);
  struct stat st {};
  return folder >= 0 && ::fstatat(folder, digest.hex().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

std::error_code VersionArea::keep(int folder, const std::string& name, const Digest& digest,
                                  bool& moved) {
  moved = false;
  const int into = shard(digest, /*create=*/true);
  if (into < 0) {
    return last_error();
  }
  const std::string hex = digest.hex();
  if (::linkat(folder, name.c_str(), into, hex.c_str(), 0) == 0 || errno == EEXIST) {
    return {};
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS &&
      errno != EXDEV) {
    return last_error();
  }
  // No hard links here: the content moves, and its place waits for the new copy.
  if (::renameat(folder, name.c_str(), into, hex.c_str()) != 0) {
    return last_error();
  }
  moved = true;
  return {};
}

void VersionArea::put_back(int folder, const std::string& name, const Digest& digest) {
  const int from = shard(digest, /*create=*/false);
  if (from >= 0) {
    ::renameat(from, digest.hex().c_str(), folder, name.c_str());
  }
}

std::error_code VersionArea::take(int folder, const std::string& name, const Digest& digest) {
  if (holds(digest)) {
    return ::unlinkat(folder, name.c_str(), 0) == 0 ? std::error_code{} : last_error();
  }
  const int into = shard(digest, /*create=*/true);
  if (into < 0) {
    return last_error();
  }
  return ::renameat(folder, name.c_str(), into, digest.hex().c_str()) == 0 ? std::error_code{}
                                                                           : last_error();
}

std::vector<HeldVersion> held_versions(const fs::path& store_root) {
  std::vector<HeldVersion> held;
  const Fd root(::open(store_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return held;
  }
  const Fd area = open_folder(root.get(), std::string(kVersionFolder).c_str(), false);
  if (!area.valid()) {
    return held;
  }
  for (const auto& [shard, type] : entries_of(area.get())) {
    if (!is_folder_entry(area.get(), shard, type)) {
      continue;
    }
    const Fd folder(::openat(area.get(), shard.c_str(), kFolderFlags));
    if (!folder.valid()) {
      continue;
    }
    for (const auto& [name, name_type] : entries_of(folder.get())) {
      struct stat st {};
      const auto digest = digest_named(shard, name);
      if (digest && ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        held.push_back({*digest, static_cast<uint64_t>(st.st_blocks) * 512});
      }
    }
  }
  return held;
}

VersionSweep sweep_versions(const fs::path& store_root,
                            const std::function<bool(const Digest&)>& listed) {
  VersionSweep sweep;
  const auto note = [&](std::error_code error) {
    if (error && !sweep.error) {
      sweep.error = error;
    }
  };
  const Fd root(::open(store_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    note(last_error());
    return sweep;
  }
  const std::string area_name(kVersionFolder);
  const Fd area = open_folder(root.get(), area_name.c_str(), false);
  if (!area.valid()) {
    if (errno != ENOENT) {
      note(last_error());
    }
    return sweep;
  }
  for (const auto& [shard, type] : entries_of(area.get())) {
    if (!is_folder_entry(area.get(), shard, type)) {
      remove_stray(area.get(), shard, type);
      continue;
    }
    const Fd folder(::openat(area.get(), shard.c_str(), kFolderFlags));
    if (!folder.valid()) {
      note(last_error());
      continue;
    }
    for (const auto& [name, name_type] : entries_of(folder.get())) {
      struct stat st {};
      const auto digest = digest_named(shard, name);
      if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (digest && S_ISREG(st.st_mode) && listed(*digest)) {
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        remove_stray(folder.get(), name, name_type);
        continue;
      }
      if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
        note(last_error());
        continue;
      }
      sweep.removed += 1;
      // A content still linked at its path frees nothing.
      if (st.st_nlink <= 1) {
        sweep.bytes_freed += static_cast<uint64_t>(st.st_blocks) * 512;
      }
    }
  }
  // The folders stay, even empty: a run of the job may be linking into them at this moment.
  return sweep;
}

}  // namespace kesto
