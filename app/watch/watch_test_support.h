// What the folder-watching tests share, in the back end's tests and in the web shell's: waiting for
// a condition that a reader thread or a flush makes true, and the kernel's queue of inotify events
// made tiny for the notifiers created meanwhile, so that a burst of changes overflows it for real.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kesto::testing {

// Polls `done` every 20 ms for up to `limit` (generous: the machine may be loaded); answers its
// last value.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sets fs.inotify.max_queued_events, which a notifier reads once when it is created, and puts the
// previous value back when it goes. Keep it alive only around the creation of the notifier under
// test. Needs root; applied() is false otherwise.
class ScopedInotifyQueueLimit {
 public:
  explicit ScopedInotifyQueueLimit(int events) {
    std::ifstream current(kPath);
    int previous = 0;
    if (current >> previous && write(events)) {
      previous_ = previous;
    }
  }
  ~ScopedInotifyQueueLimit() {
    if (previous_) {
      write(*previous_);
    }
  }
  ScopedInotifyQueueLimit(const ScopedInotifyQueueLimit&) = delete;
  ScopedInotifyQueueLimit& operator=(const ScopedInotifyQueueLimit&) = delete;

  bool applied() const { return previous_.has_value(); }

 private:
  static constexpr const char* kPath = "/proc/sys/fs/inotify/max_queued_events";

  static bool write(int events) {
    std::ofstream out(kPath);
    out << events;
    out.close();
    return static_cast<bool>(out);
  }

  std::optional<int> previous_;
};

}  // namespace kesto::testing
