// The async runtime: an asio io_context served by a few threads for commands, timers and
// background loops, and a separate pool of threads for long blocking file work (backups,
// restores, verifications), so that such work never holds a runtime thread.
//
// The blocking pool never makes a task wait for another to finish: when no thread of it is idle,
// a new one starts, and threads idle for a while end. So a run is started the moment it is asked
// for, however many run already. Safe from any thread. stop() ends both and joins their threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace kesto {

class Runtime {
 public:
  // `kept_blocking_threads`: how many idle blocking threads stay for the next task instead of
  // ending after `idle_time`.
  explicit Runtime(size_t runtime_threads = 4, size_t kept_blocking_threads = 4,
                   std::chrono::milliseconds idle_time = std::chrono::seconds(30));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }

  // Runs `task` on a runtime thread.
  void spawn(std::function<void()> task);
  // Runs `task` on a blocking-pool thread, at once. Ignored once stopped.
  void spawn_blocking(std::function<void()> task);

  // Threads of the blocking pool alive now (busy or idle).
  size_t blocking_threads() const;

  void stop();

 private:
  void blocking_loop(std::list<std::thread>::iterator self);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;

  const size_t kept_blocking_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex blocking_mutex_;
  std::condition_variable blocking_wake_;
  std::deque<std::function<void()>> blocking_tasks_;
  std::list<std::thread> blocking_threads_;
  std::vector<std::thread> finished_;  // ended threads, joined by the next spawn or by stop()
  size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace kesto
