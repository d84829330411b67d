#include "app/deferred_work.h"

#include "app/runtime.h"

namespace kesto {

DeferredWork::DeferredWork(Runtime& runtime) : runtime_(runtime) {}

void DeferredWork::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(pending_->mutex);
    ++pending_->count;
  }
  // Counted down when the task ends, or when the pool drops it without running it.
  auto done = std::shared_ptr<void>(nullptr, [pending = pending_](void*) {
    std::lock_guard lock(pending->mutex);
    if (--pending->count == 0) {
      pending->idle.notify_all();
    }
  });
  runtime_.spawn_blocking([task = std::move(task), done = std::move(done)] { task(); });
}

void DeferredWork::wait_idle() const {
  std::unique_lock lock(pending_->mutex);
  pending_->idle.wait(lock, [&] { return pending_->count == 0; });
}

}  // namespace kesto
