// The async runtime: an asio io_context served by a few threads for commands, timers and
// background loops, and a separate pool of threads for long blocking file work (backups,
// restores, verifications), so that such work never holds a runtime thread.
// Safe from any thread. stop() ends both and joins their threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace kesto {

class Runtime {
 public:
  explicit Runtime(size_t runtime_threads = 4, size_t blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }

  // Runs `task` on a runtime thread.
  void spawn(std::function<void()> task);
  // Runs `task` on a blocking-pool thread.
  void spawn_blocking(std::function<void()> task);

  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
  bool stopped_ = false;
};

}  // namespace kesto
