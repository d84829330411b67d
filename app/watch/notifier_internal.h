// The change notifier: watches one folder and everything below it with Linux inotify and reports
// what changes there, with full paths, to a callback on a reader thread of its own.
//
// It is recursive and tries hard not to miss a change: a folder created below the root is watched
// at once and then read, so that what was made inside it before its watch existed is reported as
// created; a rename is reported as modifications of the old and of the new name, and the entries
// of a folder moved in (or renamed) as created; a folder moved out of the tree stops being
// watched. When changes may have been lost (the kernel's event queue overflowed, the user's limit
// of watched folders was reached, a folder could not be watched) the callback gets an error report
// instead, and after an overflow the tree is watched again from the root. The root itself
// removed, moved or unmounted ends the reports with a last error report.
//
// create() and watch() belong to one thread; the callback runs only on the reader thread, one
// report at a time. Destroying the notifier stops the reader thread and waits for it (and so for a
// callback under way); it must not be destroyed from within its own callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace kesto {

enum class ChangeKind { created, modified, removed, other };

struct ChangeEvent {
  ChangeKind kind = ChangeKind::other;
  std::vector<std::string> paths;  // full paths, below the root
};

struct NotifierError {
  enum class Kind {
    events_lost,  // the kernel's queue overflowed, or a folder could not be watched
    watch_limit,  // the user's limit of watched folders is reached: some folders go unwatched
    watch_ended,  // the root is gone (or can no longer be read): no report follows
  };
  Kind kind = Kind::events_lost;
  std::string text;  // technical, in English
};

using ChangeReport = std::variant<ChangeEvent, NotifierError>;
using ChangeCallback = std::function<void(const ChangeReport&)>;
// Whether a folder, given by its path relative to the root (raw bytes, "/" separated), is worth
// watching; folders it refuses are neither watched nor read. It is only asked about folders whose
// parent it accepted.
using FolderPredicate = std::function<bool(std::string_view relative_path)>;

// A folder's path as the notifier's reports begin with it: without trailing slashes ("/" stays).
std::string watch_root(std::string folder);

class ChangeNotifier {
 public:
  // The notifier without a watch yet; the error is the system's text.
  static tl::expected<std::unique_ptr<ChangeNotifier>, std::string> create(ChangeCallback callback);

  ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Watches `root` (a folder) and the folders below it that `enter` accepts, then starts the
  // reader thread. Called once. Fails only when the root itself cannot be watched; folders below
  // it that cannot be watched come as error reports on the reader thread.
  tl::expected<void, std::string> watch(const std::string& root, FolderPredicate enter);

  // The root as reported paths begin with (without a trailing slash).
  const std::string& root() const { return root_; }

 private:
  ChangeNotifier(int inotify_fd, int stop_fd, ChangeCallback callback);

  struct Pass;  // one walk that adds watches, and the errors it met
  void watch_tree(const std::string& folder, bool report_contents, Pass& pass);
  bool add_watch(const std::string& folder, Pass& pass);
  bool add_watch_open(int fd, const std::string& folder, Pass& pass);
  uint32_t mask_for(const std::string& folder) const;
  void watch_tree_and_report(const std::string& folder, bool report_contents);
  void unwatch_tree(const std::string& folder);
  std::string relative(const std::string& path) const;

  void read_loop();
  bool drain();
  bool handle(uint32_t mask, int wd, std::string_view name);
  void report(const ChangeReport& report);

  const int inotify_fd_;
  const int stop_fd_;
  const ChangeCallback callback_;
  std::string root_;
  int root_wd_ = -1;
  FolderPredicate enter_;
  // Watch descriptor → full path of the folder; filled by watch(), then the reader thread's alone.
  std::map<int, std::string> folders_;
  std::vector<NotifierError> initial_errors_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace kesto
