// The dashboard's statements over backup_runs.
#include <algorithm>
#include <string>

#include "app/dashboard/dashboard_store_internal.h"
#include "app/db/query.h"

namespace kesto::dashboard_store {
namespace {

constexpr std::string_view kSelectWeekFigures =
    "SELECT COALESCE(SUM(bytes_copied), 0) AS bytes_copied, COUNT(*) AS runs, "
    "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) AS failures "
    "FROM backup_runs WHERE started_at >= ?";
constexpr std::string_view kSelectLastSuccess =
    "SELECT finished_at FROM backup_runs WHERE job_id = ? AND status = 'success' "
    "ORDER BY id DESC LIMIT 1";
constexpr std::string_view kSelectNewestStatus =
    "SELECT status, files_failed, files_overwritten, files_scanned, files_filtered, error_message "
    "FROM backup_runs WHERE job_id = ? ORDER BY id DESC LIMIT 1";
constexpr std::string_view kSelectRunsSince =
    "SELECT started_at, status, files_copied, bytes_copied FROM backup_runs "
    "WHERE started_at >= ? ORDER BY started_at";

// Each read takes the next column, so the statements must stay in the order of kSelectRunsSince. A
// start that does not parse leaves started empty and the run is still returned; a stored -5
// becomes 0, so it cannot lower a day's sum.
DayRun decode_day_run(Row& row) {
  DayRun run;
  run.started = parse_timestamp(row.view());
  run.failed = row.view() == "failed";
  run.files_copied = std::max<int64_t>(row.i64(), 0);
  run.bytes_copied = std::max<int64_t>(row.i64(), 0);
  return run;
}

}  // namespace

// Newest means highest id in both statements, not latest start. Facts without a matching row keep
// the values the caller passed in, so a job that never ran keeps its newest_status.
CommandResult<void> read_run_facts(const DbPool& pool, int64_t job_id, JobFacts& facts) {
  auto success = query_one(
      pool, kSelectLastSuccess, [](Row& row) { return row.optional_text(); }, job_id);
  if (!success) {
    return tl::unexpected(success.error());
  }
  // There are two levels of optional: the outer one is empty when no run succeeded, the inner one
  // when the successful run has no finished_at. A success without an end therefore still sets
  // has_success.
  if (*success) {
    facts.has_success = true;
    facts.last_success_at = **success;
  }
  return query_one(
             pool, kSelectNewestStatus,
             [&](Row& row) {
               facts.newest_status = row.text();
               facts.newest_files_failed = row.count();
               facts.newest_files_overwritten = row.count();
               facts.newest_files_scanned = row.count();
               facts.newest_files_filtered = row.count();
               facts.newest_kept_nothing = facts.newest_files_scanned == 0;
               facts.newest_error = row.optional_text();
               return true;
             },
             job_id)
      .map([](auto) {});
}

// An aggregate without GROUP BY yields one row even when no run matches, and COALESCE turns the
// NULL sums of that row into 0, so out is filled whenever the query succeeds.
CommandResult<void> read_week_figures(const DbPool& pool, std::string_view since,
                                      DashboardOverview& out) {
  return query_one(
             pool, kSelectWeekFigures,
             [&](Row& row) {
               out.bytes_copied_7d = row.i64();
               out.runs_7d = row.i64();
               out.failures_7d = row.i64();
               return true;
             },
             since)
      .map([](auto) {});
}

CommandResult<std::vector<DayRun>> read_runs_since(const DbPool& pool, std::string_view since) {
  return query_all(pool, kSelectRunsSince, decode_day_run, since);
}

}  // namespace kesto::dashboard_store
