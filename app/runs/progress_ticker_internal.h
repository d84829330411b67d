// The progress ticker of one run: copies the live counters into the run row and emits
// backup-progress, once at start (on the starting thread, so the screens see zeros before the
// engine moves), then every 400 ms on the runtime, and once more when stopped. A run may also be
// told, once, the counters of the first tick that knows the source's whole size (its walk is over):
// on the runtime's strand, so what it does that may block goes to a blocking thread.
// start() and stop_and_wait() may be called from any thread that may block; the ticks themselves
// run one at a time on a strand of the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/backup.h"

namespace kesto {

struct AppState;

class ProgressTicker : public std::enable_shared_from_this<ProgressTicker> {
 public:
  static constexpr std::chrono::milliseconds kPeriod{400};

  using WalkDone = std::function<void(const RunCounters&)>;

  static std::shared_ptr<ProgressTicker> start(AppState& state, int64_t job_id, int64_t run_id,
                                               std::shared_ptr<const RunProgress> progress,
                                               WalkDone walk_done = {});

  // Asks for the last tick and waits until it has been written and emitted (or until the runtime
  // has stopped, when no tick will ever come).
  void stop_and_wait();

  ProgressTicker(AppState& state, int64_t job_id, int64_t run_id,
                 std::shared_ptr<const RunProgress> progress, WalkDone walk_done);

 private:
  void tick();
  void schedule_next();
  void on_timer();

  AppState& state_;
  const int64_t job_id_;
  const int64_t run_id_;
  const std::shared_ptr<const RunProgress> progress_;
  WalkDone walk_done_;  // emptied once called
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  bool stopping_ = false;  // touched on the strand only
  std::promise<void> last_tick_;
  std::future<void> last_tick_done_;
};

}  // namespace kesto
