/*
 * Walks a folder tree depth first and hands each entry to a visitor, whose answer steers the walk:
 * stop ends it, skip leaves a folder unopened. walk_folder() reads one folder's listing and passes
 * each name to visit_child(), which reports the entry and, for a folder, opens it and calls
 * walk_folder() again. The stack of ancestors they share reveals loops and gives the current
 * depth. Failures reach the visitor as entries of type error, and the walk goes on unless it
 * answers stop. The boolean results mean "go on", not "succeeded".
 */
#include "core/walk_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/fs_internal.h"
#include "core/volume.h"

namespace kesto::internal {
namespace {

struct Child {
  std::string name;
  unsigned char type;  // d_type
};

// Inode numbers are unique only within one device, so both parts are needed to tell two folders
// apart.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

FolderId id_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

class Walker {
 public:
  Walker(const WalkOptions& options, const TreeVisitor& visit) : options_(options), visit_(visit) {}

  bool walk_root(const std::filesystem::path& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return report_error(root, {}, last_error());
    }
    return walk_folder(fd, PathText(root), PathText(), nullptr);
  }

 private:
  // True when the visitor lets the walk continue, so callers can return this directly after giving
  // up on one folder or entry.
  bool report_error(const PathText& path, const PathText& relative, std::error_code error) {
    TreeEntry entry;
    entry.type = TreeEntry::Type::error;
    entry.path = path;
    entry.relative = relative;
    entry.error = error;
    return visit_(entry) != Visit::stop;
  }

  bool is_ancestor(FolderId id) const {
    return std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end();
  }

  // fd is the open folder, owned from here on. entry is the folder's own entry, already reported
  // (nullptr for the root).
  bool walk_folder(int fd, const PathText& path, const PathText& relative, const TreeEntry* entry) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Taken before close(), which may overwrite errno.
      const std::error_code error = last_error();
      ::close(fd);
      return report_error(path, relative, error);
    }
    const FolderId id = id_of(st);
    if (entry == nullptr && options_.one_file_system) {
      root_mount_ = mount_id_of(fd);
    }
    // These checks need the opened folder's own identity, and the root is exempt from them. A
    // folder that meets one is visited a second time, as a copy of its entry with the flag set,
    // and its contents are not read. The metadata points at this call's st, so it is valid only
    // during the visit.
    if (entry != nullptr) {
      if (options_.keep_out &&
          id == FolderId{options_.keep_out->first, options_.keep_out->second}) {
        ::close(fd);
        TreeEntry kept = *entry;
        kept.keep_out = true;
        kept.metadata = &st;
        return visit_(kept) != Visit::stop;
      }
      // The root is already on the stack here, so front() exists. If neither mount identifier can
      // be read, the two empty values compare equal and the device alone decides.
      if (options_.one_file_system &&
          (id.device != ancestors_.front().device || mount_id_of(fd) != root_mount_)) {
        ::close(fd);
        TreeEntry other = *entry;
        other.other_volume = true;
        other.metadata = &st;
        return visit_(other) != Visit::stop;
      }
      // A loop that no link reveals (a bind mount of an ancestor) is only seen once opened.
      if (is_ancestor(id)) {
        ::close(fd);
        TreeEntry loop = *entry;
        loop.loop = true;
        loop.metadata = &st;
        return visit_(loop) != Visit::stop;
      }
    }
    std::error_code read_error;
    std::vector<Child> children = read_children(fd, read_error);
    Fd folder(fd);
    // Deeper folders are read and closed before their entries are visited, so that a very deep
    // tree cannot use up the process's descriptors.
    if (ancestors_.size() >= open_depth()) {
      folder = Fd();
    }
    // Pushed after the depth test above, so the root is tested with a size of 0 and its direct
    // subfolders with 1. Each push is matched by the pop below, also when the visitor stops the
    // loop.
    ancestors_.push_back(id);
    bool go_on = true;
    for (const Child& child : children) {
      if (!visit_child(folder.get(), child.name, path.joined(child.name),
                       relative.joined(child.name), child.type)) {
        go_on = false;
        break;
      }
    }
    ancestors_.pop_back();
    // A listing that failed midway still has the names read before the failure visited; the error
    // follows them, unless the visitor has already stopped the walk.
    if (go_on && read_error) {
      go_on = report_error(path, relative, read_error);
    }
    return go_on;
  }

  // The whole listing is read before anything is visited; fd stays open.
  static std::vector<Child> read_children(int fd, std::error_code& error) {
    std::vector<Child> children;
    // closedir() closes the descriptor its stream was given, so the stream gets a duplicate and fd
    // remains usable for opening the children.
    DIR* dir = ::fdopendir(::dup(fd));
    if (dir == nullptr) {
      error = last_error();
      return children;
    }
    for (;;) {
      // readdir() returns null both at the end and on failure; only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      const dirent* de = ::readdir(dir);
      if (de == nullptr) {
        if (errno != 0) {
          error = last_error();
        }
        break;
      }
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      children.push_back(Child{std::string(name), de->d_type});
    }
    ::closedir(dir);
    return children;
  }

  // parent is the open folder holding name, or -1.
  bool visit_child(int parent, const std::string& leaf, PathText child_path,
                   PathText child_relative, unsigned char d_type) {
    TreeEntry entry;
    entry.path = std::move(child_path);
    entry.relative = std::move(child_relative);
    entry.parent_fd = parent;
    entry.name = leaf;
    const PathText& path = entry.path;
    const PathText& relative = entry.relative;
    struct stat st {};
    // The listing's type is enough for other entries, which reach the visitor without metadata and
    // cost no stat call. With links followed, a dangling link fails here and is reported as an
    // error.
    if (d_type == DT_UNKNOWN || (d_type == DT_LNK && options_.follow_links)) {
      const int no_follow = options_.follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
      const int rc = parent >= 0 ? ::fstatat(parent, leaf.c_str(), &st, no_follow)
                                 : ::fstatat(AT_FDCWD, path.c_str(), &st, no_follow);
      if (rc != 0) {
        return report_error(path, relative, last_error());
      }
      entry.metadata = &st;
      entry.type = type_of(st.st_mode);
      entry.through_link = d_type == DT_LNK;
      // A link to a folder on the current path is caught before it is opened: in /a/b, a link to
      // /a matches the stacked /a. Links to folders elsewhere are walked.
      if (entry.type == TreeEntry::Type::folder && d_type == DT_LNK && is_ancestor(id_of(st))) {
        entry.loop = true;
      }
    } else {
      entry.type = d_type == DT_DIR   ? TreeEntry::Type::folder
                   : d_type == DT_REG ? TreeEntry::Type::file
                   : d_type == DT_LNK ? TreeEntry::Type::symlink
                                      : TreeEntry::Type::other;
    }
    const Visit answer = visit_(entry);
    if (answer == Visit::stop) {
      return false;
    }
    if (entry.type != TreeEntry::Type::folder || entry.loop || answer == Visit::skip) {
      return true;
    }
    // Without link following, O_NOFOLLOW makes the open fail if the folder was replaced by a link
    // since it was listed, so the walk cannot be led elsewhere.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options_.follow_links ? 0 : O_NOFOLLOW);
    const int fd =
        parent >= 0 ? ::openat(parent, leaf.c_str(), flags) : ::open(path.c_str(), flags);
    if (fd < 0) {
      return report_error(path, relative, last_error());
    }
    return walk_folder(fd, path, relative, &entry);
  }

  static TreeEntry::Type type_of(mode_t mode) {
    if (S_ISDIR(mode)) {
      return TreeEntry::Type::folder;
    }
    if (S_ISREG(mode)) {
      return TreeEntry::Type::file;
    }
    if (S_ISLNK(mode)) {
      return TreeEntry::Type::symlink;
    }
    return TreeEntry::Type::other;
  }

  // Held by reference, so both must outlive the walker.
  const WalkOptions& options_;
  const TreeVisitor& visit_;
  std::vector<FolderId> ancestors_;  // the folders on the current path, the root first
  // The root's mount, which a bind mount of the same file system changes but its device does not.
  std::optional<uint64_t> root_mount_;
};

}  // namespace

bool walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const TreeVisitor& visit) {
  return Walker(options, visit).walk_root(root);
}

}  // namespace kesto::internal
