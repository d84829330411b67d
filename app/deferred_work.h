// Work that a command leaves for after its answer, on the runtime's blocking pool: a run's
// retention deletions and the checkpoint of what it wrote cost the user nothing once the run has
// answered.
//
// wait_idle() waits until every task handed over so far has ended or was dropped (a stopped
// runtime drops them); the tests' command helper calls it after each answer, so that what a test
// reads next does not depend on timing. Safe from any thread; a task may outlive this object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace kesto {

class Runtime;

class DeferredWork {
 public:
  explicit DeferredWork(Runtime& runtime);

  void spawn(std::function<void()> task);
  void wait_idle() const;

 private:
  struct Pending {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    size_t count = 0;
  };

  Runtime& runtime_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace kesto
