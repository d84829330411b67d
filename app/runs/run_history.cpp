// The run history: reading rows of backup_runs as RunView records.
#include <algorithm>
#include <string>

#include "app/app_state.h"
#include "app/db/query.h"
#include "app/runs/runs.h"

namespace kesto {
namespace {

// decode_run reads these columns by position, so the order here and the order of its reads must
// change together; files_failed comes last, after error_message.
constexpr std::string_view kRunColumns =
    "id, job_id, status, backup_type, trigger_source, started_at, finished_at, files_scanned, "
    "files_copied, files_skipped, files_deleted, files_filtered, bytes_copied, bytes_total, "
    "error_message, files_failed";

// ?1 appears twice but is bound once: a null job id makes the first test true for every row, so
// the runs of all jobs are listed.
const std::string kSelectRuns = "SELECT " + std::string(kRunColumns) +
                                " FROM backup_runs WHERE (?1 IS NULL OR job_id = ?1) "
                                "ORDER BY id DESC LIMIT ?2";
// Newest by id whatever its status, so a run still in progress can be the one returned.
const std::string kSelectLatest = "SELECT " + std::string(kRunColumns) +
                                  " FROM backup_runs WHERE job_id = ? ORDER BY id DESC LIMIT 1";
const std::string kSelectRun =
    "SELECT " + std::string(kRunColumns) + " FROM backup_runs WHERE id = ?";

constexpr uint32_t kDefaultLimit = 50;
constexpr uint32_t kMaxLimit = 500;

// Each read takes the next column of kRunColumns. The finish time is optional because a run's row
// is inserted without one and gets it when the run ends.
RunView decode_run(Row& row) {
  RunView run;
  run.id = row.i64();
  run.job_id = row.i64();
  run.status = row.text();
  run.backup_type = row.text();
  run.trigger = row.text();
  RunSummary& summary = run.summary;
  summary.started_at = row.text();
  summary.finished_at = row.optional_text();
  summary.files_scanned = row.count();
  summary.files_copied = row.count();
  summary.files_skipped = row.count();
  summary.files_deleted = row.count();
  summary.files_filtered = row.count();
  summary.bytes_copied = row.count();
  summary.bytes_total = row.count();
  run.error_message = row.optional_text();
  summary.files_failed = row.count();
  return run;
}

}  // namespace

Json run_view_json(const RunView& run) {
  return codec::encode(run);
}

CommandResult<std::vector<RunView>> list_runs(const DbPool& pool, std::optional<int64_t> job_id,
                                              std::optional<uint32_t> limit) {
  // No limit gives 50, 0 gives 1 and 1000 gives 500.
  const uint32_t rows = std::clamp<uint32_t>(limit.value_or(kDefaultLimit), 1, kMaxLimit);
  return query_all(pool, kSelectRuns, decode_run, job_id, static_cast<int64_t>(rows));
}

CommandResult<std::optional<RunView>> latest_run_for_job(const DbPool& pool, int64_t job_id) {
  return query_one(pool, kSelectLatest, decode_run, job_id);
}

// An empty optional means that no row has this id, which is not an error here; start_run's success
// path turns it into a not-found answer.
CommandResult<std::optional<RunView>> read_run(const DbPool& pool, int64_t run_id) {
  return query_one(pool, kSelectRun, decode_run, run_id);
}

}  // namespace kesto
