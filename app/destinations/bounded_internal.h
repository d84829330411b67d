// Calls that touch a folder which may hang (a network share that stopped answering, a paused FUSE
// file system) made off the caller's thread with a time limit.
//
// A call runs on a thread of its own, never on a command thread nor on the blocking pool: a hung
// file system keeps that thread until it wakes up, and must not take a shared thread with it. At
// most one call per key (a folder) is in flight: a caller that finds one joins it and waits for
// what is left of its limit, so a caller that comes after the limit has passed answers at once.
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kesto::internal {

template <typename T>
class BoundedCalls {
 public:
  // The one gate of its type, alive until the process ends: a hung call may outlive everything.
  static BoundedCalls& instance() {
    static auto* gate = new BoundedCalls();  // NOLINT(cppcoreguidelines-owning-memory)
    return *gate;
  }

  // work's answer, or nothing when the call under key has not answered within limit of its start.
  std::optional<T> call(const std::string& key, std::function<T()> work,
                        std::chrono::milliseconds limit) {
    const std::shared_ptr<Slot> slot = join_or_start(key, std::move(work));
    std::unique_lock lock(slot->mutex);
    slot->done.wait_until(lock, slot->started + limit, [&] { return slot->result.has_value(); });
    return slot->result;
  }

  // Calls under key in flight now (0 or 1).
  size_t in_flight(const std::string& key) {
    const std::lock_guard lock(mutex_);
    return slots_.count(key);
  }

 private:
  struct Slot {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> result;
  };

  std::shared_ptr<Slot> join_or_start(const std::string& key, std::function<T()> work) {
    const std::lock_guard lock(mutex_);
    if (const auto found = slots_.find(key); found != slots_.end()) {
      return found->second;
    }
    auto slot = std::make_shared<Slot>();
    slots_.emplace(key, slot);
    std::thread([this, key, slot, work = std::move(work)] {
      std::optional<T> result;
      try {
        result = work();
      } catch (...) {  // NOLINT(bugprone-empty-catch): no answer is what a caller then sees
      }
      forget(key, slot);
      const std::lock_guard done_lock(slot->mutex);
      slot->result = std::move(result);
      slot->done.notify_all();
    }).detach();
    return slot;
  }

  void forget(const std::string& key, const std::shared_ptr<Slot>& slot) {
    const std::lock_guard lock(mutex_);
    if (const auto found = slots_.find(key); found != slots_.end() && found->second == slot) {
      slots_.erase(found);
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace kesto::internal
