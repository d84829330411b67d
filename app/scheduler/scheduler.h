// The scheduler: starts by themselves the jobs whose scheduled time has come. A pass reads every
// job, highest id first, and runs each due one to its end before looking at the next, with the
// trigger "schedule". Whether a job is due is recomputed at every pass from the database and the
// clock (its next start after the end of its last successful run), so a slot missed while the
// application was not running is caught up once at the next pass.
//
// The loop waits on a timer of the runtime and runs its passes on the blocking pool, since a pass
// waits for backups. Passes of the loop never overlap; a pass, a pass of the tray and
// run_due_jobs_now may run at the same time (one job never runs twice at once: start_run refuses).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/json.h"
#include "core/timestamp.h"

namespace kesto {

struct AppState;

// One pass, as of `now`. Does nothing when the scheduler is switched off in the settings or the
// jobs cannot be read. A due job whose disk is away waits (job_disks.h) instead of failing at every
// pass. Emits scheduled-run-started before each run, and logs each run that ends with an error.
void run_due_jobs(AppState& state, Instant now = now_utc());

// The same selection, without event or log line; answers how many runs ended without error.
// 0 without reading the jobs when the scheduler is switched off.
CommandResult<int64_t> run_due_jobs_now(AppState& state);

// Where the loop reports a pass that ended in an exception; the loop itself goes on.
inline constexpr const char* kSchedulerLogTarget = "kesto_backup_lib::app::scheduler";

struct SchedulerTiming {
  std::chrono::milliseconds first_pass{20'000};
  std::chrono::milliseconds between_passes{60'000};  // from the end of one pass to the next
};

class SchedulerLoop : public std::enable_shared_from_this<SchedulerLoop> {
 public:
  // Starts the loop; it keeps itself alive until stopped or until the runtime ends.
  static std::shared_ptr<SchedulerLoop> start(AppState& state, SchedulerTiming timing = {});

  // No pass starts after this; a pass under way finishes its runs. Safe from any thread.
  void stop();

  SchedulerLoop(AppState& state, SchedulerTiming timing);

 private:
  void wait_then_pass(std::chrono::milliseconds delay);

  AppState& state_;
  const SchedulerTiming timing_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  bool stopped_ = false;  // touched on the strand only
};

CommandResult<int64_t> cmd_run_due_jobs_now(AppState& state);

// The event telling the screens that the scheduler started a job's run.
struct ScheduledRunStarted {
  int64_t job_id = 0;
  std::string job_name;
};

}  // namespace kesto

template <>
struct kesto::codec::Fields<kesto::ScheduledRunStarted> {
  static constexpr std::string_view name = "ScheduledRunStarted";
  static constexpr auto list = std::tuple{
      field("job_id", &ScheduledRunStarted::job_id),
      field("job_name", &ScheduledRunStarted::job_name),
  };
};
