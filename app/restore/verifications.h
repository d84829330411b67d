// The verifications of restore points going on at this moment, one per point: when the window asks
// for a point that is still being verified (the user asked again, or the page was reloaded), the
// earlier verification is told to stop and answers that it was abandoned. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace kesto {

class Verifications {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // The stop flag of a new verification of run_id; one still going for that point is stopped.
  Flag begin(int64_t run_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const std::lock_guard lock(mutex_);
    auto& slot = going_[run_id];
    if (slot) {
      slot->store(true);
    }
    slot = flag;
    return flag;
  }

  // The verification holding flag is over.
  void end(int64_t run_id, const Flag& flag) {
    const std::lock_guard lock(mutex_);
    if (const auto found = going_.find(run_id); found != going_.end() && found->second == flag) {
      going_.erase(found);
    }
  }

 private:
  std::mutex mutex_;
  std::map<int64_t, Flag> going_;
};

}  // namespace kesto
