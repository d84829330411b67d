#include "core/versions.h"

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

// A content's name: 64 lower-case hexadecimal characters, beginning with its shard's two.
std::optional<Digest> digest_named(std::string_view shard, std::string_view name) {
  if (name.size() != 2 * Digest::kSize || !name.starts_with(shard) ||
      name.find_first_not_of(kHexDigits) != std::string_view::npos) {
    return std::nullopt;
  }
  return Digest(name);
}

// One entry of a shard folder of the area: the folder, its name there, what it is, and the
// digest its name gives (none for a name that is no content's).
struct AreaEntry {
  int folder;
  const std::string& name;
  const struct stat& st;
  std::optional<Digest> digest;
};

// Hands every entry of every shard folder of the area of store_root to visit, and every other
// entry at the area's top to stray. Nothing when the area does not exist; the first failure to
// list goes to error.
void visit_area(const fs::path& store_root, const std::function<void(const AreaEntry&)>& visit,
                const std::function<void(int area, const std::string& name)>& stray,
                std::error_code& error) {
  const Fd root(::open(store_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    error = last_error();
    return;
  }
  const Fd area = open_folder(root.get(), std::string(kVersionFolder).c_str(), false);
  if (!area.valid()) {
    if (errno != ENOENT) {
      error = last_error();
    }
    return;
  }
  std::error_code listing;
  for (const std::string& shard : internal::names_in(area.get(), listing)) {
    const Fd folder(::openat(area.get(), shard.c_str(), kFolderFlags));
    if (!folder.valid()) {
      stray(area.get(), shard);
      continue;
    }
    for (const std::string& name : internal::names_in(folder.get(), listing)) {
      struct stat st {};
      if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        visit(AreaEntry{folder.get(), name, st, digest_named(shard, name)});
      }
    }
  }
  if (listing && !error) {
    error = listing;
  }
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

ContentPlaces::Absence ContentPlaces::absence(bool read_another) const {
  if (path_changed) {
    return Absence::replaced;
  }
  return read_another ? Absence::damaged : Absence::missing;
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
  std::error_code ignored;
  visit_area(
      store_root,
      [&](const AreaEntry& entry) {
        if (entry.digest && S_ISREG(entry.st.st_mode)) {
          held.push_back({*entry.digest, static_cast<uint64_t>(entry.st.st_blocks) * 512});
        }
      },
      [](int, const std::string&) {}, ignored);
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
  visit_area(
      store_root,
      [&](const AreaEntry& entry) {
        if (!S_ISREG(entry.st.st_mode)) {
          note(internal::remove_entry(entry.folder, entry.name));
          return;
        }
        if (entry.digest && listed(*entry.digest)) {
          return;
        }
        if (::unlinkat(entry.folder, entry.name.c_str(), 0) != 0) {
          note(last_error());
          return;
        }
        sweep.removed += 1;
        // A content still linked at its path frees nothing.
        if (entry.st.st_nlink <= 1) {
          sweep.bytes_freed += static_cast<uint64_t>(entry.st.st_blocks) * 512;
        }
      },
      [&](int area, const std::string& name) { note(internal::remove_entry(area, name)); },
      sweep.error);
  // The folders stay, even empty: a run of the job may be linking into them at this moment.
  return sweep;
}

}  // namespace kesto
