// The folder walker under the source walk and the mirror deletion pass: depth first, each folder
// reported before its contents, entries in the order the file system lists them, symbolic links
// followed on request with loop detection, every failure reported as an entry of its own. Folders
// are opened from their parent's descriptor and entries examined relative to it, so no path is
// looked up again from the root.
// One walk runs on one thread; the visitor is called on that thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/scan.h"

namespace kesto::internal {

struct TreeEntry {
  enum class Type {
    folder,   // also a followed link to a folder
    file,     // a regular file, also a followed link to one
    symlink,  // a link that is not followed
    other,    // device, socket, pipe, or a followed link to one of those
    error,    // a folder that cannot be listed, an entry whose type cannot be read
  };
  Type type = Type::other;
  PathText path;      // root joined with relative
  PathText relative;  // empty only for an error entry of the root itself
  // The open folder holding the entry and its name there, for fstatat() and openat(); -1 when the
  // folder is no longer open (very deep trees), then the path serves.
  int parent_fd = -1;
  std::string_view name;  // followed by a NUL, so name.data() serves as a C string
  // The metadata when the walker had to read it (followed links, unknown entry types).
  const struct stat* metadata = nullptr;
  std::error_code error;  // error entries
  // A folder that is one of its own ancestors (reached through links); it is never entered.
  bool loop = false;
  // The folder of WalkOptions::keep_out, reached through a link; it is never entered.
  bool keep_out = false;
  // A folder on another mount than the root's (WalkOptions::one_file_system): reported a second
  // time with this set, never entered.
  bool other_volume = false;
  // A followed link (its metadata are those of its target).
  bool through_link = false;
};

enum class Visit {
  go_on,
  skip,  // do not enter the folder just reported
  stop,  // end the walk
};

struct WalkOptions {
  bool follow_links = false;
  // Folders on another file system or another mount than the root's (a bind mount) are reported
  // once more with other_volume set, and never entered.
  bool one_file_system = false;
  // A folder (device, inode) that is reported with keep_out set but never entered.
  std::optional<std::pair<dev_t, ino_t>> keep_out = std::nullopt;
};

using TreeVisitor = std::function<Visit(const TreeEntry&)>;

// Walks everything below root (root itself is not reported; a root that cannot be listed gives an
// error entry with root's path and an empty relative path). Returns false when the visitor stopped
// the walk.
bool walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const TreeVisitor& visit);

}  // namespace kesto::internal
