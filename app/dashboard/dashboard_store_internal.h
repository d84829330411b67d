// The reads of backup_runs that the overview and the activity series need. Each takes its own
// pooled connection; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/command_error.h"
#include "app/dashboard/dashboard.h"
#include "app/db/db.h"
#include "core/timestamp.h"

namespace kesto::dashboard_store {

// The job's newest success and newest run into facts: has_success, last_success_at,
// newest_status, newest_files_failed, newest_files_overwritten and newest_files_scanned.
CommandResult<void> read_run_facts(const DbPool& pool, int64_t job_id, JobFacts& facts);

// Bytes copied, runs and failures of the runs started at `since` or later, into out.
CommandResult<void> read_week_figures(const DbPool& pool, std::string_view since,
                                      DashboardOverview& out);

// A run of the activity series: when it started (none when the time does not read) and what it
// copied; negative stored counts read as 0.
struct DayRun {
  std::optional<Instant> started;
  bool failed = false;
  int64_t files_copied = 0;
  int64_t bytes_copied = 0;
};

// The runs started at `since` or later, by start.
CommandResult<std::vector<DayRun>> read_runs_since(const DbPool& pool, std::string_view since);

}  // namespace kesto::dashboard_store
