#include "app/runtime.h"

namespace kesto {

Runtime::Runtime(size_t runtime_threads, size_t kept_blocking_threads,
                 std::chrono::milliseconds idle_time)
    : work_(asio::make_work_guard(io_)),
      kept_blocking_(kept_blocking_threads),
      idle_time_(idle_time) {
  for (size_t i = 0; i < runtime_threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(io_, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(blocking_mutex_);
    if (stopped_) {
      return;
    }
    ended.swap(finished_);
    blocking_tasks_.push_back(std::move(task));
    if (idle_ >= blocking_tasks_.size()) {
      blocking_wake_.notify_one();
    } else {
      auto self = blocking_threads_.emplace(blocking_threads_.end());
      *self = std::thread([this, self] { blocking_loop(self); });
    }
  }
  for (auto& thread : ended) {
    thread.join();
  }
}

size_t Runtime::blocking_threads() const {
  std::lock_guard lock(blocking_mutex_);
  return blocking_threads_.size();
}

// Takes tasks until stopped, or until it has been idle for idle_time_ while more than the kept
// number of threads are idle; then hands its own thread object over to be joined.
void Runtime::blocking_loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(blocking_mutex_);
  for (;;) {
    if (!blocking_tasks_.empty()) {
      auto task = std::move(blocking_tasks_.front());
      blocking_tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task held goes before the thread is counted idle
      lock.lock();
      continue;
    }
    if (stopped_) {
      return;  // stop() joins the threads still listed
    }
    ++idle_;
    const bool woken = blocking_wake_.wait_for(
        lock, idle_time_, [this] { return stopped_ || !blocking_tasks_.empty(); });
    --idle_;
    if (!woken && idle_ >= kept_blocking_) {
      finished_.push_back(std::move(*self));
      blocking_threads_.erase(self);
      return;
    }
  }
}

void Runtime::stop() {
  {
    std::lock_guard lock(blocking_mutex_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
  }
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  blocking_wake_.notify_all();
  std::list<std::thread> running;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(blocking_mutex_);
    running.swap(blocking_threads_);
    ended.swap(finished_);
  }
  for (auto& thread : running) {
    thread.join();
  }
  for (auto& thread : ended) {
    thread.join();
  }
}

}  // namespace kesto
