// The version area of a store: the contents that a run replaced or removed while a kept restore
// point still lists them. It is a hidden folder at the store's root holding each content once,
// named by its BLAKE3 digest (".kesto-versions/ab/ab12…", 64 hexadecimal characters, sharded by
// the first two). A content goes in by a hard link or a rename from its stored copy, never by a
// copy of its bytes, so that at every instant, a killed run included, each content a kept point
// lists is at its path or in the version area.
//
// The area is part of the store for every check and is never walked as the user's files,
// catalogued, swept by a mirror or restored as a file of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/catalog.h"
#include "core/env.h"
#include "core/fs_internal.h"
#include "core/timestamp.h"

namespace kesto {

// Where a catalogued content may be read from, in order: the version area's copy, named by the
// content's digest (only a content that a run replaced is there, and a file there holds nothing
// else), then the stored copy at its path. Neither place is known to exist.
struct ContentPlaces {
  std::filesystem::path places[2];
  size_t count = 1;           // 1 when the entry has no digest: only its path
  bool path_is_file = false;  // the stored copy at the path is a regular file
  // The stored copy at the path is a regular file whose size or time differs from the entry's
  // (to the precision of its own time): a newer content replaced it since.
  bool path_changed = false;

  // Whether any place holds a regular file.
  bool any_file() const;

  // Why no place gave the entry's content back, once each was tried (read_another: one was read
  // whole and held another content): replaced since when the path holds a newer content, damaged
  // when a copy was read and differs, missing otherwise.
  enum class Absence { replaced, damaged, missing };
  Absence absence(bool read_another) const;
};
ContentPlaces content_places(const std::filesystem::path& store_root,
                             const std::filesystem::path& stored, uint64_t size,
                             std::optional<Instant> modified, const Digest& digest);

// The folder's name at the store's root; no source entry of that name at the root is stored.
inline constexpr std::string_view kVersionFolder = ".kesto-versions";

// Whether a catalogue path (slash form) lies in the version area.
bool in_version_area(std::string_view catalog_path);

// Where the version area of store_root keeps the content with this digest.
std::filesystem::path version_path(const std::filesystem::path& store_root, const Digest& digest);

// The version area of one store, as a backup run writes it: every operation goes through folder
// descriptors, never through a link. Belongs to one thread.
class VersionArea {
 public:
  // root: the store's open folder; the area is made when the first content goes in.
  explicit VersionArea(int root) : root_(root) {}

  // Whether the area holds the content.
  bool holds(const Digest& digest);

  // Keeps the file `name` of `folder`, whose content is `digest`, in the area while it stays at
  // its place: a hard link. On a file system without hard links (FAT, exFAT) the file is moved
  // instead, and `moved` is set: its place is then empty until the caller fills it. A content
  // already held is left as it is. Errors are the system's (ENOENT: there is no such file).
  std::error_code keep(int folder, const std::string& name, const Digest& digest, bool& moved);

  // Undoes a keep() that moved the file: the content goes back to its place.
  void put_back(int folder, const std::string& name, const Digest& digest);

  // Moves the file `name` of `folder` into the area under `digest`; when the area already holds
  // that content the file is removed instead.
  std::error_code take(int folder, const std::string& name, const Digest& digest);

 private:
  // The shard folder of the digest, made when missing; -1 with errno set on failure.
  int shard(const Digest& digest, bool create);

  int root_;
  internal::Fd area_;
  std::vector<internal::Fd> shards_ = std::vector<internal::Fd>(256);
};

// What the version area of a store holds: each content's digest and size on disk.
struct HeldVersion {
  Digest digest;
  uint64_t bytes = 0;
};
std::vector<HeldVersion> held_versions(const std::filesystem::path& store_root);

struct VersionSweep {
  uint64_t removed = 0;
  uint64_t bytes_freed = 0;
  std::error_code error;  // the first failure; the others are passed over
};

// Removes from the version area every content that `listed` does not keep, and whatever else
// lies in it (a leftover of a crash, a name that is no digest). Its folders stay. Never follows a
// link, never leaves the area.
VersionSweep sweep_versions(const std::filesystem::path& store_root,
                            const std::function<bool(const Digest&)>& listed);

}  // namespace kesto
