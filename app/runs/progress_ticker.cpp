/*
 * Publishes a run's live counters at intervals, to its row and as an event, until asked to stop.
 * start makes the first tick itself and then posts schedule_next to the strand, where on_timer
 * ticks and arms the timer again. stop_and_wait sets a flag on that strand and cuts the wait
 * short; the next on_timer makes the last tick and fulfils the promise the stopper waits on.
 */
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include <utility>

#include "app/app_state.h"
#include "app/events.h"
#include "app/runs/progress_ticker_internal.h"
#include "app/runs/runs.h"
#include "app/runs/runs_store_internal.h"

namespace kesto {
namespace {

// The counters are loaded one by one while the engine may move on, so they need not belong to the
// same instant.
RunCounters read_counters(const RunProgress& progress) {
  RunCounters counters;
  counters.files_scanned = progress.files_scanned.load();
  counters.files_copied = progress.files_copied.load();
  counters.files_skipped = progress.files_skipped.load();
  counters.files_deleted = progress.files_deleted.load();
  counters.bytes_copied = progress.bytes_copied.load();
  counters.bytes_total = progress.bytes_total.load();
  return counters;
}

// Filled by position: the order must match the fields of BackupProgress.
Json progress_payload(int64_t job_id, int64_t run_id, const RunCounters& counters) {
  return codec::encode(BackupProgress{job_id, run_id, counters.files_scanned, counters.files_copied,
                                      counters.files_skipped, counters.files_deleted,
                                      counters.bytes_copied, counters.bytes_total});
}

}  // namespace

ProgressTicker::ProgressTicker(AppState& state, int64_t job_id, int64_t run_id,
                               std::shared_ptr<const RunProgress> progress, WalkDone walk_done)
    : state_(state),
      job_id_(job_id),
      run_id_(run_id),
      progress_(std::move(progress)),
      walk_done_(std::move(walk_done)),
      strand_(asio::make_strand(state.runtime.io())),
      timer_(strand_),
      last_tick_done_(last_tick_.get_future()) {}

std::shared_ptr<ProgressTicker> ProgressTicker::start(AppState& state, int64_t job_id,
                                                      int64_t run_id,
                                                      std::shared_ptr<const RunProgress> progress,
                                                      WalkDone walk_done) {
  auto ticker = std::make_shared<ProgressTicker>(state, job_id, run_id, std::move(progress),
                                                 std::move(walk_done));
  // Runs before the timer is armed, so it cannot overlap a tick on the strand.
  ticker->tick();
  asio::post(ticker->strand_, [ticker] { ticker->schedule_next(); });
  return ticker;
}

void ProgressTicker::stop_and_wait() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    // Cancelling completes a pending wait at once. If the timer had already fired, its queued
    // handler runs after this one and sees the flag just the same.
    self->timer_.cancel();
  });
  // Waits in slices of 100 ms, because a stopped runtime would never fulfil the promise.
  while (last_tick_done_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (state_.runtime.io().stopped()) {
      return;
    }
  }
}

void ProgressTicker::tick() {
  const RunCounters counters = read_counters(*progress_);
  (void)runs_store::store_progress(state_.db, run_id_, counters);
  state_.events.emit(event_names::kBackupProgress, progress_payload(job_id_, run_id_, counters));
  if (walk_done_ && counters.bytes_total > 0) {
    // Emptied before the call, so later ticks cannot tell it twice. A total that stays 0 never
    // triggers it.
    const WalkDone told = std::exchange(walk_done_, {});
    told(counters);
  }
}

// Posted by start() before stop_and_wait() can post its stop, so never called once stopping.
void ProgressTicker::schedule_next() {
  timer_.expires_after(kPeriod);
  // The handler owns a reference to the ticker, which keeps it alive while a wait is pending.
  timer_.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this()](const asio::error_code&) { self->on_timer(); }));
}

void ProgressTicker::on_timer() {
  // Ticks before checking the flag, so the final counters are published before the stopper is
  // released. Arming again only after the tick means slow writes stretch the interval instead of
  // piling up.
  tick();
  if (stopping_) {
    last_tick_.set_value();
    return;
  }
  schedule_next();
}

}  // namespace kesto
