#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "app/watch/notifier_internal.h"

namespace kesto {
namespace {

constexpr uint32_t kFolderMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                 IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr uint32_t kRootGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string system_text(const std::string& what, int error) {
  std::string text = what + ": " + std::strerror(error);
  // Both limits are the user's, set by the system's administrator; name the knob to turn.
  if (error == ENOSPC) {
    text += " (fs.inotify.max_user_watches)";
  } else if (error == EMFILE) {
    text += " (fs.inotify.max_user_instances)";
  }
  return text;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.ends_with('/')) {
    path += '/';
  }
  path += name;
  return path;
}

struct FolderEntry {
  std::string path;
  bool folder = false;
  std::string name;
};

// What the folder open as fd holds, "." and ".." left out, each entry named below folder (its
// path); nothing when it cannot be read. Links are not followed, and nothing is looked up by path.
std::vector<FolderEntry> list_open_folder(int fd, const std::string& folder) {
  std::vector<FolderEntry> entries;
  const int reader = ::dup(fd);
  DIR* dir = reader < 0 ? nullptr : ::fdopendir(reader);
  if (dir == nullptr) {
    if (reader >= 0) {
      ::close(reader);
    }
    return entries;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    FolderEntry found{join(folder, name), entry->d_type == DT_DIR, std::string(name)};
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      found.folder = ::fstatat(fd, found.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(info.st_mode);
    }
    entries.push_back(std::move(found));
  }
  ::closedir(dir);
  return entries;
}

// The same for a folder given by its path (followed if it is a link).
std::vector<FolderEntry> list_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), kOpenFolder);
  if (fd < 0) {
    return {};
  }
  auto entries = list_open_folder(fd, folder);
  ::close(fd);
  return entries;
}

// A folder still to watch, reached from its parent's open descriptor when there is one, so that
// a deep tree is never looked up by long paths again and again. A descriptor is closed with the
// last of its children: a walk holds about one per level.
struct PendingFolder {
  std::string path;
  std::shared_ptr<const int> parent;
  std::string name;
};

std::shared_ptr<const int> shared_fd(int fd) {
  return {new int(fd), [](const int* held) {
            ::close(*held);
            delete held;
          }};
}

std::string root_gone_text(uint32_t mask) {
  if ((mask & IN_UNMOUNT) != 0) {
    return "watched folder unmounted";
  }
  if ((mask & IN_MOVE_SELF) != 0) {
    return "watched folder moved";
  }
  return "watched folder removed";
}

}  // namespace

std::string watch_root(std::string folder) {
  while (folder.size() > 1 && folder.ends_with('/')) {
    folder.pop_back();
  }
  return folder;
}

struct ChangeNotifier::Pass {
  std::vector<NotifierError> errors;
  bool limit_reached = false;
};

ChangeNotifier::ChangeNotifier(int inotify_fd, int stop_fd, ChangeCallback callback)
    : inotify_fd_(inotify_fd), stop_fd_(stop_fd), callback_(std::move(callback)) {}

tl::expected<std::unique_ptr<ChangeNotifier>, std::string> ChangeNotifier::create(
    ChangeCallback callback) {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    return tl::unexpected(system_text("inotify_init1", errno));
  }
  const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int error = errno;
    ::close(inotify_fd);
    return tl::unexpected(system_text("eventfd", error));
  }
  return std::unique_ptr<ChangeNotifier>(
      new ChangeNotifier(inotify_fd, stop_fd, std::move(callback)));
}

ChangeNotifier::~ChangeNotifier() {
  stopping_ = true;
  if (reader_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    reader_.join();
  }
  ::close(stop_fd_);
  ::close(inotify_fd_);  // removes every watch
}

tl::expected<void, std::string> ChangeNotifier::watch(const std::string& root,
                                                      FolderPredicate enter) {
  root_ = watch_root(root);
  enter_ = std::move(enter);
  root_wd_ = ::inotify_add_watch(inotify_fd_, root_.c_str(), mask_for(root_));
  if (root_wd_ < 0) {
    return tl::unexpected(system_text("inotify_add_watch " + root_, errno));
  }
  folders_[root_wd_] = root_;
  Pass pass;
  watch_tree(root_, false, pass);
  initial_errors_ = std::move(pass.errors);
  try {
    reader_ = std::thread([this] { read_loop(); });
  } catch (const std::system_error& error) {
    return tl::unexpected(std::string("reader thread: ") + error.what());
  }
  return {};
}

std::string ChangeNotifier::relative(const std::string& path) const {
  return path.substr(root_ == "/" ? 1 : root_.size() + 1);
}

// Adds a watch to `folder` and to every folder below it that enter_ accepts, reading each one right
// after its watch exists: what it holds then is reported as created when `report_contents` is set,
// and nothing made in it later can be missed.
void ChangeNotifier::watch_tree(const std::string& folder, bool report_contents, Pass& pass) {
  std::vector<PendingFolder> pending{{folder, nullptr, {}}};
  while (!pending.empty() && !stopping_) {
    const PendingFolder current = std::move(pending.back());
    pending.pop_back();
    // Below the root, links are never followed (as the watch's mask says).
    const int no_follow = current.path == root_ ? 0 : O_NOFOLLOW;
    const int fd = current.parent
                       ? ::openat(*current.parent, current.name.c_str(), kOpenFolder | no_follow)
                       : ::open(current.path.c_str(), kOpenFolder | no_follow);
    const std::shared_ptr<const int> held = fd >= 0 ? shared_fd(fd) : nullptr;
    // A folder that cannot be opened is watched (or not) by its path, which says why.
    if (!(held ? add_watch_open(*held, current.path, pass) : add_watch(current.path, pass))) {
      continue;
    }
    ChangeEvent found{ChangeKind::created, {}};
    for (auto& entry : held ? list_open_folder(*held, current.path) : list_folder(current.path)) {
      if (entry.folder && enter_(relative(entry.path))) {
        pending.push_back({entry.path, held, entry.name});
      }
      if (report_contents) {
        found.paths.push_back(std::move(entry.path));
      }
    }
    if (!found.paths.empty()) {
      report(found);
    }
  }
}

// The root may be given as a link to a folder, as runs follow it; below it, links are never
// followed.
uint32_t ChangeNotifier::mask_for(const std::string& folder) const {
  return folder == root_ ? kFolderMask & ~IN_DONT_FOLLOW : kFolderMask;
}

// Through the descriptor's name in /proc, which the system resolves at once; by the path when
// that fails (no /proc), which also reports why a folder cannot be watched.
bool ChangeNotifier::add_watch_open(int fd, const std::string& folder, Pass& pass) {
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(inotify_fd_, name.c_str(), mask_for(folder) & ~IN_DONT_FOLLOW);
  if (wd >= 0) {
    folders_[wd] = folder;
    return true;
  }
  return add_watch(folder, pass);
}

bool ChangeNotifier::add_watch(const std::string& folder, Pass& pass) {
  const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), mask_for(folder));
  if (wd >= 0) {
    folders_[wd] = folder;
    return true;
  }
  const int error = errno;
  if (error == ENOSPC) {
    // Once per walk: a large tree would otherwise give one report per folder left unwatched.
    if (!pass.limit_reached) {
      pass.limit_reached = true;
      pass.errors.push_back(
          {NotifierError::Kind::watch_limit, system_text("inotify_add_watch " + folder, error)});
    }
  } else if (error != ENOENT && error != ENOTDIR && error != EACCES && error != ELOOP) {
    // A folder gone, replaced or unreadable has nothing a backup could take either.
    pass.errors.push_back(
        {NotifierError::Kind::events_lost, system_text("inotify_add_watch " + folder, error)});
  }
  return false;
}

void ChangeNotifier::watch_tree_and_report(const std::string& folder, bool report_contents) {
  Pass pass;
  watch_tree(folder, report_contents, pass);
  for (const auto& error : pass.errors) {
    report(error);
  }
}

void ChangeNotifier::unwatch_tree(const std::string& folder) {
  const std::string below = folder + '/';
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->first != root_wd_ && (it->second == folder || it->second.starts_with(below))) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void ChangeNotifier::report(const ChangeReport& change) {
  callback_(change);
}

void ChangeNotifier::read_loop() {
  for (const auto& error : initial_errors_) {
    report(error);
  }
  initial_errors_.clear();
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      report(NotifierError{NotifierError::Kind::watch_ended, system_text("poll", errno)});
      return;
    }
    if (fds[1].revents != 0 || (fds[0].revents != 0 && !drain())) {
      return;
    }
  }
}

// Reads and handles every queued event; false once the watch has ended.
bool ChangeNotifier::drain() {
  alignas(inotify_event) char buffer[64 * 1024];
  while (!stopping_) {
    const ssize_t size = ::read(inotify_fd_, buffer, sizeof buffer);
    if (size < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        return true;
      }
      report(NotifierError{NotifierError::Kind::watch_ended, system_text("read", errno)});
      return false;
    }
    for (ssize_t offset = 0; offset < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // The name is padded with NULs up to len.
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : "";
      if (!handle(event->mask, event->wd, name)) {
        return false;
      }
    }
  }
  return true;
}

bool ChangeNotifier::handle(uint32_t mask, int wd, std::string_view name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    report(NotifierError{NotifierError::Kind::events_lost, "inotify event queue overflow"});
    // Creations of folders may be among the lost events: watch the whole tree again.
    watch_tree_and_report(root_, false);
    return true;
  }
  if (wd == root_wd_ && (mask & kRootGone) != 0) {
    report(NotifierError{NotifierError::Kind::watch_ended, root_gone_text(mask)});
    return false;
  }
  const auto folder = folders_.find(wd);
  if (folder == folders_.end()) {
    return true;  // a folder already let go of
  }
  if ((mask & IN_IGNORED) != 0) {
    folders_.erase(folder);
    return true;
  }
  if (name.empty()) {
    return true;  // a folder's own event, which its parent reports by name
  }
  const std::string path = join(folder->second, name);
  const bool is_folder = (mask & IN_ISDIR) != 0;
  if ((mask & IN_CREATE) != 0) {
    report(ChangeEvent{ChangeKind::created, {path}});
    if (is_folder && enter_(relative(path))) {
      watch_tree_and_report(path, true);
    }
  } else if ((mask & IN_DELETE) != 0) {
    report(ChangeEvent{ChangeKind::removed, {path}});
  } else if ((mask & IN_MOVED_FROM) != 0) {
    report(ChangeEvent{ChangeKind::modified, {path}});
    if (is_folder) {
      unwatch_tree(path);
    }
  } else if ((mask & IN_MOVED_TO) != 0) {
    report(ChangeEvent{ChangeKind::modified, {path}});
    // What a folder brings in is new to the tree: its entries are reported one by one.
    if (is_folder && enter_(relative(path))) {
      watch_tree_and_report(path, true);
    }
  } else if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
    report(ChangeEvent{ChangeKind::modified, {path}});
  }
  return true;
}

}  // namespace kesto
