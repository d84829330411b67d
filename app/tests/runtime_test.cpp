/*
 * Checks that blocking tasks each get a thread at once, that surplus threads end when idle, and
 * that a stopped runtime ignores new work.
 */
#include "app/runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace kesto {
namespace {

using namespace std::chrono_literals;

// Polls for about five seconds (500 waits of 10 ms), then tests once more, so a slow machine
// delays the test instead of failing it.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500 && !condition(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(Runtime, ABlockingTaskNeverWaitsForAnotherAndIdleThreadsEnd) {
  Runtime runtime(1, 2, 50ms);
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> started{0};
  constexpr int kTasks = 40;  // more than any fixed pool the runs could have filled
  for (int i = 0; i < kTasks; ++i) {
    // Each task holds its thread until the release, so all 40 can have started only if 40 threads
    // exist.
    runtime.spawn_blocking([&] {
      started += 1;
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
    });
  }
  EXPECT_TRUE(eventually([&] { return started == kTasks; })) << started;
  EXPECT_EQ(runtime.blocking_threads(), static_cast<size_t>(kTasks));
  {
    // Set under the mutex so that no task misses the wake-up between its check and its wait.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_TRUE(eventually([&] { return runtime.blocking_threads() == 2; }))
      << runtime.blocking_threads();

  // The kept threads serve what comes next.
  std::atomic<int> more{0};
  for (int i = 0; i < 3; ++i) {
    runtime.spawn_blocking([&] { more += 1; });
  }
  EXPECT_TRUE(eventually([&] { return more == 3; }));
  runtime.stop();
  runtime.spawn_blocking([&] { more += 1; });  // ignored once stopped
  EXPECT_EQ(runtime.blocking_threads(), 0u);
  EXPECT_EQ(more, 3);
}

}  // namespace
}  // namespace kesto
