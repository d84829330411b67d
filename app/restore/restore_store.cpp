/*
 * Keeps the history row of a restore and reads what the restore needs from the backup tables.
 * insert_restore_run opens the row as running, and mark_success or mark_failed closes it with the
 * id that insert answered. The decoders read columns by position, so a SELECT list and its decoder
 * must change together. Counters are unsigned in memory and signed in the database; as_column
 * bridges the two on the way in.
 */
#include <algorithm>
#include <string>

#include "app/restore/restore_store_internal.h"
#include "core/timestamp.h"

namespace kesto::restore_store {
namespace {

constexpr std::string_view kSelectJobOfRun = "SELECT job_id FROM backup_runs WHERE id = ?";

constexpr std::string_view kSelectEntries =
    "SELECT file_path, file_size, hash_blake3, modified_at, file_mode FROM file_catalog "
    "WHERE run_id = ? ORDER BY file_path";

constexpr std::string_view kInsertRestoreRun =
    "INSERT INTO restore_runs (job_id, source_run_id, target_path, status, started_at, "
    "files_requested) VALUES (?, ?, ?, 'running', ?, ?) RETURNING id";

constexpr std::string_view kMarkSuccess =
    "UPDATE restore_runs SET status = 'success', finished_at = ?, files_restored = ?, "
    "files_skipped = ?, files_missing = ?, files_corrupted = ?, bytes_restored = ? WHERE id = ?";

constexpr std::string_view kMarkFailed =
    "UPDATE restore_runs SET status = 'failed', finished_at = ?, error_message = ? WHERE id = ?";

// Both SELECTs below share this list so that one decoder serves them. decode_restore_run reads it
// from left to right: a column added or moved here must be added or moved there too.
constexpr std::string_view kRestoreRunColumns =
    "id, job_id, source_run_id, target_path, status, started_at, finished_at, files_requested, "
    "files_restored, files_skipped, files_missing, files_corrupted, bytes_restored, error_message";

const std::string kSelectRestoreRun =
    "SELECT " + std::string(kRestoreRunColumns) + " FROM restore_runs WHERE id = ?";
const std::string kSelectRestoreRuns =
    "SELECT " + std::string(kRestoreRunColumns) + " FROM restore_runs ORDER BY id DESC LIMIT ?";

// A count above the signed maximum is stored as that maximum; a plain cast would turn UINT64_MAX
// into -1.
int64_t as_column(uint64_t count) {
  return static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX));
}

int64_t read_id(Row& row) {
  return row.i64();
}

RestoreEntry decode_entry(Row& row) {
  RestoreEntry entry;
  entry.file_path = row.text();
  entry.file_size = row.count();
  entry.hash_blake3 = row.optional_text().value_or("");
  if (const auto modified = row.optional_text()) {
    entry.modified_at = parse_timestamp(*modified);
  }
  if (const auto mode = row.optional_i64()) {
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    entry.permissions = static_cast<uint32_t>(*mode & 07777);
  }
  return entry;
}

RestoreRun decode_restore_run(Row& row) {
  RestoreRun run;
  run.restore_id = row.i64();
  run.job_id = row.optional_i64();
  run.source_run_id = row.optional_i64();
  run.target_path = row.text();
  run.status = row.text();
  run.started_at = row.text();
  run.finished_at = row.optional_text();
  run.files_requested = row.count();
  run.files_restored = row.count();
  run.files_skipped = row.count();
  run.files_missing = row.count();
  run.files_corrupted = row.count();
  run.bytes_restored = row.count();
  run.error_message = row.optional_text();
  // Other rows still hold the zero counters of their insert, so the difference would report each
  // requested file as failed.
  if (run.status == "success") {
    const uint64_t accounted =
        run.files_restored + run.files_skipped + run.files_missing + run.files_corrupted;
    // Derived on reading, not stored: 3 requested with 1 restored and nothing else counted gives
    // 2. The comparison keeps the unsigned subtraction from wrapping when the counters exceed the
    // request.
    run.files_failed = run.files_requested > accounted ? run.files_requested - accounted : 0;
  }
  return run;
}

}  // namespace

CommandResult<BackupJob> load_job_of_run(const DbPool& pool, int64_t run_id) {
  const auto job_id = query_one(pool, kSelectJobOfRun, read_id, run_id);
  // The query ends in one of three ways: an error, an empty optional when no run has this id, or
  // the job id. Both checks must precede the double dereference below.
  if (!job_id) {
    return tl::unexpected(job_id.error());
  }
  if (!*job_id) {
    return tl::unexpected(CommandError::not_found("Cette version n'existe plus."));
  }
  return load_job(pool, **job_id);
}

CommandResult<std::vector<RestoreEntry>> read_entries(const DbPool& pool, int64_t run_id) {
  return query_all(pool, kSelectEntries, decode_entry, run_id);
}

CommandResult<int64_t> insert_restore_run(const DbPool& pool, int64_t job_id, int64_t source_run_id,
                                          std::string_view target_path, uint64_t files_requested) {
  // RETURNING hands back the id from the insert itself, so no second query has to look for the new
  // row.
  return query_one(pool, kInsertRestoreRun, read_id, job_id, source_run_id, target_path,
                   now_timestamp(), as_column(files_requested))
      .map([](std::optional<int64_t> id) { return id.value_or(0); });
}

CommandResult<void> mark_success(const DbPool& pool, int64_t restore_id,
                                 const RestoreReport& report) {
  const RestoreCounts& counts = report.counts;
  // Values bind to the placeholders in order, the id last. Two swapped counters would still
  // compile and land in each other's column.
  return execute(pool, kMarkSuccess, format_timestamp(report.finished_at),
                 as_column(counts.files_restored), as_column(counts.files_skipped),
                 as_column(counts.files_missing), as_column(counts.files_corrupted),
                 as_column(counts.bytes_restored), restore_id)
      .map([](int64_t) {});
}

CommandResult<void> mark_failed(const DbPool& pool, int64_t restore_id, std::string_view message) {
  return execute(pool, kMarkFailed, now_timestamp(), message, restore_id).map([](int64_t) {});
}

CommandResult<std::optional<RestoreRun>> read_restore_run(const DbPool& pool, int64_t restore_id) {
  return query_one(pool, kSelectRestoreRun, decode_restore_run, restore_id);
}

CommandResult<std::vector<RestoreRun>> read_restore_runs(const DbPool& pool, int64_t limit) {
  return query_all(pool, kSelectRestoreRuns, decode_restore_run, limit);
}

}  // namespace kesto::restore_store
