#include <algorithm>
#include <string>

#include "app/restore/restore_store_internal.h"
#include "core/timestamp.h"

namespace kesto::restore_store {
namespace {

constexpr std::string_view kSelectJobOfRun = "SELECT job_id FROM backup_runs WHERE id = ?";

constexpr std::string_view kSelectEntries =
    "SELECT file_path, file_size, hash_blake3 FROM file_catalog WHERE run_id = ? "
    "ORDER BY file_path";

constexpr std::string_view kInsertRestoreRun =
    "INSERT INTO restore_runs (job_id, source_run_id, target_path, status, started_at, "
    "files_requested) VALUES (?, ?, ?, 'running', ?, ?)";

constexpr std::string_view kMarkSuccess =
    "UPDATE restore_runs SET status = 'success', finished_at = ?, files_restored = ?, "
    "files_skipped = ?, files_missing = ?, files_corrupted = ?, bytes_restored = ? WHERE id = ?";

constexpr std::string_view kMarkFailed =
    "UPDATE restore_runs SET status = 'failed', finished_at = ?, error_message = ? WHERE id = ?";

constexpr std::string_view kRestoreRunColumns =
    "id, job_id, source_run_id, target_path, status, started_at, finished_at, files_requested, "
    "files_restored, files_skipped, files_missing, files_corrupted, bytes_restored, error_message";

const std::string kSelectRestoreRun =
    "SELECT " + std::string(kRestoreRunColumns) + " FROM restore_runs WHERE id = ?";
const std::string kSelectRestoreRuns =
    "SELECT " + std::string(kRestoreRunColumns) + " FROM restore_runs ORDER BY id DESC LIMIT ?";

int64_t as_column(uint64_t count) {
  return static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX));
}

template <typename Bind>
DbResult<void> run_statement(const DbPool& pool, std::string_view sql, Bind bind) {
  return run_change(pool, sql, std::move(bind)).map([](int64_t) {});
}

RestoreEntry decode_entry(const Statement& row) {
  return {row.column_text(0), counter(row, 1), row.column_optional_text(2).value_or("")};
}

RestoreRun decode_restore_run(const Statement& row) {
  RestoreRun run;
  run.restore_id = row.column_int64(0);
  run.job_id = row.column_optional_int64(1);
  run.source_run_id = row.column_optional_int64(2);
  run.target_path = row.column_text(3);
  run.status = row.column_text(4);
  run.started_at = row.column_text(5);
  run.finished_at = row.column_optional_text(6);
  run.files_requested = counter(row, 7);
  run.files_restored = counter(row, 8);
  run.files_skipped = counter(row, 9);
  run.files_missing = counter(row, 10);
  run.files_corrupted = counter(row, 11);
  run.bytes_restored = counter(row, 12);
  run.error_message = row.column_optional_text(13);
  return run;
}

template <typename T>
std::optional<T> first(std::vector<T> rows) {
  return rows.empty() ? std::nullopt : std::optional(std::move(rows.front()));
}

}  // namespace

uint64_t counter(const Statement& row, int column) {
  return static_cast<uint64_t>(std::max<int64_t>(row.column_int64(column), 0));
}

CommandResult<BackupJob> load_job_of_run(const DbPool& pool, int64_t run_id) {
  const auto job_ids = select_rows(
      pool, kSelectJobOfRun, [&](Statement& select) { select.bind(1, run_id); },
      [](const Statement& row) { return row.column_int64(0); });
  if (!job_ids) {
    return tl::unexpected(CommandError::database(job_ids.error()));
  }
  if (job_ids->empty()) {
    return tl::unexpected(CommandError::not_found("Cette version n'existe plus."));
  }
  return load_job(pool, job_ids->front());
}

DbResult<std::vector<RestoreEntry>> read_entries(const DbPool& pool, int64_t run_id) {
  return select_rows(
      pool, kSelectEntries, [&](Statement& select) { select.bind(1, run_id); }, decode_entry);
}

DbResult<int64_t> insert_restore_run(const DbPool& pool, int64_t job_id, int64_t source_run_id,
                                     std::string_view target_path, uint64_t files_requested) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  auto insert = (*connection)->prepare(kInsertRestoreRun);
  if (!insert) {
    return tl::unexpected(insert.error());
  }
  insert->bind(1, job_id)
      .bind(2, source_run_id)
      .bind(3, target_path)
      .bind(4, now_timestamp())
      .bind(5, as_column(files_requested));
  if (auto done = insert->run(); !done) {
    return tl::unexpected(done.error());
  }
  return (*connection)->last_insert_rowid();
}

DbResult<void> mark_success(const DbPool& pool, int64_t restore_id, const RestoreReport& report) {
  const RestoreCounts& counts = report.counts;
  return run_statement(pool, kMarkSuccess, [&](Statement& update) {
    update.bind(1, format_timestamp(report.finished_at))
        .bind(2, as_column(counts.files_restored))
        .bind(3, as_column(counts.files_skipped))
        .bind(4, as_column(counts.files_missing))
        .bind(5, as_column(counts.files_corrupted))
        .bind(6, as_column(counts.bytes_restored))
        .bind(7, restore_id);
  });
}

DbResult<void> mark_failed(const DbPool& pool, int64_t restore_id, std::string_view message) {
  return run_statement(pool, kMarkFailed, [&](Statement& update) {
    update.bind(1, now_timestamp()).bind(2, message).bind(3, restore_id);
  });
}

DbResult<std::optional<RestoreRun>> read_restore_run(const DbPool& pool, int64_t restore_id) {
  return select_rows(
             pool, kSelectRestoreRun, [&](Statement& select) { select.bind(1, restore_id); },
             decode_restore_run)
      .map(first<RestoreRun>);
}

DbResult<std::vector<RestoreRun>> read_restore_runs(const DbPool& pool, int64_t limit) {
  return select_rows(
      pool, kSelectRestoreRuns, [&](Statement& select) { select.bind(1, limit); },
      decode_restore_run);
}

}  // namespace kesto::restore_store
