// The run history: reading rows of backup_runs as RunView records.
#include <algorithm>
#include <string>

#include "app/app_state.h"
#include "app/db/db.h"
#include "app/runs/runs.h"

namespace kesto {
namespace {

constexpr std::string_view kRunColumns =
    "id, job_id, status, backup_type, trigger_source, started_at, finished_at, files_scanned, "
    "files_copied, files_skipped, files_deleted, files_filtered, bytes_copied, bytes_total, "
    "error_message, files_failed";

const std::string kSelectRuns = "SELECT " + std::string(kRunColumns) +
                                " FROM backup_runs WHERE (?1 IS NULL OR job_id = ?1) "
                                "ORDER BY id DESC LIMIT ?2";
const std::string kSelectLatest = "SELECT " + std::string(kRunColumns) +
                                  " FROM backup_runs WHERE job_id = ? ORDER BY id DESC LIMIT 1";
const std::string kSelectRun =
    "SELECT " + std::string(kRunColumns) + " FROM backup_runs WHERE id = ?";

constexpr uint32_t kDefaultLimit = 50;
constexpr uint32_t kMaxLimit = 500;

uint64_t counter(const Statement& row, int column) {
  return static_cast<uint64_t>(std::max<int64_t>(row.column_int64(column), 0));
}

RunView decode_run(const Statement& row) {
  RunView run;
  run.id = row.column_int64(0);
  run.job_id = row.column_int64(1);
  run.status = row.column_text(2);
  run.backup_type = row.column_text(3);
  run.trigger = row.column_text(4);
  run.started_at = row.column_text(5);
  run.finished_at = row.column_optional_text(6);
  run.files_scanned = counter(row, 7);
  run.files_copied = counter(row, 8);
  run.files_skipped = counter(row, 9);
  run.files_deleted = counter(row, 10);
  run.files_filtered = counter(row, 11);
  run.bytes_copied = counter(row, 12);
  run.bytes_total = counter(row, 13);
  run.error_message = row.column_optional_text(14);
  run.files_failed = counter(row, 15);
  return run;
}

// Runs a bound SELECT and decodes every row.
template <typename Bind>
CommandResult<std::vector<RunView>> select_runs(const DbPool& pool, std::string_view sql,
                                                Bind bind) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(CommandError::database(connection.error()));
  }
  auto select = (*connection)->prepare(sql);
  if (!select) {
    return tl::unexpected(CommandError::database(select.error()));
  }
  bind(*select);
  std::vector<RunView> runs;
  for (;;) {
    auto row = select->step();
    if (!row) {
      return tl::unexpected(CommandError::database(row.error()));
    }
    if (!*row) {
      return runs;
    }
    runs.push_back(decode_run(*select));
  }
}

std::optional<RunView> first(std::vector<RunView> runs) {
  return runs.empty() ? std::nullopt : std::optional(std::move(runs.front()));
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json run_view_json(const RunView& run) {
  Json summary = Json::object();
  summary["started_at"] = run.started_at;
  summary["finished_at"] = optional_text(run.finished_at);
  summary["files_scanned"] = run.files_scanned;
  summary["files_copied"] = run.files_copied;
  summary["files_skipped"] = run.files_skipped;
  summary["files_deleted"] = run.files_deleted;
  summary["files_filtered"] = run.files_filtered;
  summary["bytes_copied"] = run.bytes_copied;
  summary["bytes_total"] = run.bytes_total;
  summary["files_failed"] = run.files_failed;
  Json out = Json::object();
  out["id"] = run.id;
  out["job_id"] = run.job_id;
  out["status"] = run.status;
  out["backup_type"] = run.backup_type;
  out["trigger"] = run.trigger;
  out["error_message"] = optional_text(run.error_message);
  out["summary"] = std::move(summary);
  return out;
}

CommandResult<std::vector<RunView>> list_runs(const DbPool& pool, std::optional<int64_t> job_id,
                                              std::optional<uint32_t> limit) {
  const uint32_t rows = std::clamp<uint32_t>(limit.value_or(kDefaultLimit), 1, kMaxLimit);
  return select_runs(pool, kSelectRuns, [&](Statement& select) {
    select.bind(1, job_id).bind(2, static_cast<int64_t>(rows));
  });
}

CommandResult<std::optional<RunView>> latest_run_for_job(const DbPool& pool, int64_t job_id) {
  return select_runs(pool, kSelectLatest, [&](Statement& select) { select.bind(1, job_id); })
      .map(first);
}

CommandResult<std::optional<RunView>> read_run(const DbPool& pool, int64_t run_id) {
  return select_runs(pool, kSelectRun, [&](Statement& select) { select.bind(1, run_id); })
      .map(first);
}

CommandResult<Json> cmd_list_runs(AppState& state, const Args& args) {
  return list_runs(state.db, args.optional_i64("jobId"), args.optional_u32("limit"))
      .map([](const std::vector<RunView>& runs) {
        Json out = Json::array();
        for (const auto& run : runs) {
          out.push_back(run_view_json(run));
        }
        return out;
      });
}

CommandResult<Json> cmd_latest_run_for_job(AppState& state, const Args& args) {
  return latest_run_for_job(state.db, args.i64("jobId")).map([](const auto& run) {
    return run ? run_view_json(*run) : Json(nullptr);
  });
}

}  // namespace kesto
