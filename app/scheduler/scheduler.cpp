/*
 * Picks out the jobs that are due and runs them one after another, either for a caller that wants
 * the number of successes or for a loop that repeats the pass. Both kinds of pass check the
 * settings switch first, load the job list once and test each job only when its turn comes, so the
 * state left by a long run counts for the jobs after it. The loop moves between its strand, which
 * owns the timer and stopped_, and a blocking-pool thread, which runs the pass and then asks the
 * strand for the next wait.
 */
#include "app/scheduler/scheduler.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "app/app_state.h"
#include "app/events.h"
#include "app/jobs/jobs.h"
#include "app/logs/logs.h"
#include "app/runs/job_disks.h"
#include "app/runs/runs.h"
#include "app/settings/settings.h"

namespace kesto {
namespace {

// Enabled, on a schedule, not running, and its next start at or before now.
bool is_due(AppState& state, const BackupJob& job, Instant now) {
  if (!job.is_enabled || job.schedule.frequency == Frequency::manual) {
    return false;
  }
  if (state.runs.contains(job.id)) {
    return false;
  }
  // A job without a next start is not due.
  const auto next = next_run_at(state.db, job);
  return next && *next <= now;
}

// A pass that ends in an exception is logged and the loop goes on: the next pass may succeed.
void guarded_pass(AppState& state) {
  try {
    run_due_jobs(state);
  } catch (const std::exception& error) {
    state.shell.diagnostic_warning(
        kSchedulerLogTarget, std::string("passage du planificateur interrompu : ") + error.what());
  } catch (...) {
    state.shell.diagnostic_warning(kSchedulerLogTarget,
                                   "passage du planificateur interrompu : erreur inconnue");
  }
}

void announce(AppState& state, const BackupJob& job) {
  state.events.emit(event_names::kScheduledRunStarted,
                    codec::encode(ScheduledRunStarted{job.id, job.name}));
}

}  // namespace

void run_due_jobs(AppState& state, Instant now) {
  if (!current_settings(state).scheduler_enabled) {
    return;
  }
  const auto jobs = load_jobs(state.db);
  if (!jobs) {
    return;
  }
  for (const auto& job : *jobs) {
    if (!is_due(state, job, now) || waits_for_disk(state, job)) {
      continue;
    }
    announce(state, job);
    if (auto run = start_run(state, job.id, TriggerSource::schedule); !run) {
      write_log(state.db, job.id, std::nullopt, log_level::kError,
                "Sauvegarde planifiée échouée : " + run.error().message);
    }
  }
}

CommandResult<int64_t> run_due_jobs_now(AppState& state) {
  if (!current_settings(state).scheduler_enabled) {
    return 0;
  }
  const auto jobs = load_jobs(state.db);
  if (!jobs) {
    return tl::unexpected(jobs.error());
  }
  const Instant now = now_utc();
  int64_t succeeded = 0;
  for (const auto& job : *jobs) {
    // The order matters: start_run is reached only by a due job whose disk is not awaited, and
    // only a run without error adds 1.
    if (is_due(state, job, now) && !waits_for_disk(state, job) &&
        start_run(state, job.id, TriggerSource::schedule)) {
      ++succeeded;
    }
  }
  return succeeded;
}

SchedulerLoop::SchedulerLoop(AppState& state, SchedulerTiming timing)
    : state_(state),
      timing_(timing),
      strand_(asio::make_strand(state.runtime.io())),
      timer_(strand_) {}

std::shared_ptr<SchedulerLoop> SchedulerLoop::start(AppState& state, SchedulerTiming timing) {
  // The loop must be owned by a shared_ptr before the first wait, because wait_then_pass calls
  // shared_from_this().
  auto loop = std::make_shared<SchedulerLoop>(state, timing);
  loop->wait_then_pass(timing.first_pass);
  return loop;
}

void SchedulerLoop::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    // If the timer has already expired, cancelling changes nothing; the handler then ends the loop
    // because it reads stopped_, not the error code.
    self->timer_.cancel();
  });
}

void SchedulerLoop::wait_then_pass(std::chrono::milliseconds delay) {
  asio::post(strand_, [self = shared_from_this(), delay] {
    if (self->stopped_) {
      return;
    }
    self->timer_.expires_after(delay);
    self->timer_.async_wait(asio::bind_executor(self->strand_, [self](const asio::error_code&) {
      if (self->stopped_) {
        return;
      }
      self->state_.runtime.spawn_blocking([self] {
        guarded_pass(self->state_);
        // Reached even after a failed pass, since guarded_pass catches every exception. Asking for
        // the wait only now keeps passes from overlapping.
        self->wait_then_pass(self->timing_.between_passes);
      });
    }));
  });
}

}  // namespace kesto
