#include "app/runtime.h"

namespace kesto {

Runtime::Runtime(size_t runtime_threads, size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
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
  asio::post(blocking_, std::move(task));
}

void Runtime::stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace kesto
