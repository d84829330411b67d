#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/db/query.h"
#include "app/runs/runs_store_internal.h"

namespace kesto::runs_store {
namespace {

constexpr std::string_view kInsertRun =
    "INSERT INTO backup_runs (job_id, status, backup_type, trigger_source, started_at) "
    "VALUES (?, 'running', ?, ?, ?) RETURNING id";

constexpr std::string_view kLastSuccessfulFull =
    "SELECT id FROM backup_runs WHERE job_id = ? AND status = 'success' AND backup_type = 'full' "
    "ORDER BY id DESC LIMIT 1";
constexpr std::string_view kLastSuccessful =
    "SELECT id FROM backup_runs WHERE job_id = ? AND status = 'success' ORDER BY id DESC LIMIT 1";
// A differential job that never had a full run compares with its first restore point: otherwise
// it would copy every file at every run.
constexpr std::string_view kFirstPoint =
    "SELECT id FROM backup_runs r WHERE job_id = ? AND status = 'success' AND EXISTS (SELECT 1 "
    "FROM file_catalog WHERE run_id = r.id) ORDER BY id LIMIT 1";
constexpr std::string_view kNewestPoint =
    "SELECT id FROM backup_runs r WHERE job_id = ? AND status = 'success' AND EXISTS (SELECT 1 "
    "FROM file_catalog WHERE run_id = r.id) ORDER BY id DESC LIMIT 1";
// What the newest of the job's other restore points recorded of one path.
constexpr std::string_view kHeldEntry =
    "SELECT file_size, modified_at, hash_blake3, version, file_mode, changed_ns, file_inode FROM "
    "file_catalog WHERE run_id IN (SELECT id FROM backup_runs WHERE job_id = ?1 AND status = "
    "'success' AND id <> ?2) AND file_path = ?3 ORDER BY run_id DESC LIMIT 1";
constexpr std::string_view kJobDigests =
    "SELECT hash_blake3 FROM file_catalog WHERE run_id IN (SELECT id FROM backup_runs WHERE "
    "job_id = ?)";

constexpr std::string_view kLastSuccessBytes =
    "SELECT bytes_total, bytes_copied FROM backup_runs WHERE job_id = ? AND status = 'success' "
    "ORDER BY id DESC LIMIT 1";
constexpr std::string_view kLastSuccessFiles =
    "SELECT files_scanned FROM backup_runs WHERE job_id = ? AND status = 'success' "
    "ORDER BY id DESC LIMIT 1";

constexpr std::string_view kPreviousRunClean =
    "SELECT status = 'success' AND files_failed = 0 FROM backup_runs WHERE job_id = ? AND id < ? "
    "ORDER BY id DESC LIMIT 1";

// What runs that ended early after the job's newest restore point placed, oldest run first, so
// that a later run's entry of a path replaces an earlier one's.
constexpr std::string_view kSelectPlaced =
    "SELECT c.file_path, c.file_size, c.modified_at, c.hash_blake3, c.version, c.file_mode, "
    "c.changed_ns, c.file_inode FROM file_catalog c JOIN backup_runs r ON r.id = c.run_id "
    "WHERE r.job_id = ?1 AND r.status <> 'success' AND r.id > ?2 ORDER BY r.id";
constexpr std::string_view kSelectCatalog =
    "SELECT file_path, file_size, modified_at, hash_blake3, version, file_mode, changed_ns, "
    "file_inode FROM file_catalog WHERE run_id = ?";

// Paths of the job's other kept restore points that the base run does not list; none when the
// base run was itself a mirror run, which swept what came before it.
constexpr std::string_view kEarlierStored =
    "SELECT DISTINCT file_path FROM file_catalog WHERE run_id IN (SELECT id FROM backup_runs "
    "WHERE job_id = ?1 AND status = 'success' AND id <> ?2) AND file_path NOT IN (SELECT "
    "file_path FROM file_catalog WHERE run_id = ?2) AND NOT EXISTS (SELECT 1 FROM backup_runs "
    "WHERE id = ?2 AND backup_type = 'mirror') ORDER BY file_path";

constexpr std::string_view kCountCatalog = "SELECT count(*) FROM file_catalog WHERE run_id = ?";

constexpr std::string_view kUpdateProgress =
    "UPDATE backup_runs SET files_scanned = ?, files_copied = ?, files_skipped = ?, "
    "files_deleted = ?, bytes_copied = ?, bytes_total = ? WHERE id = ?";

constexpr std::string_view kInsertCatalogHead =
    "INSERT INTO file_catalog (run_id, file_path, file_size, modified_at, hash_blake3, version, "
    "file_mode, changed_ns, file_inode) VALUES ";
constexpr std::string_view kCatalogRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr size_t kCatalogRowsPerStatement = 100;

constexpr std::string_view kMarkSuccess =
    "UPDATE backup_runs SET status = 'success', finished_at = ?, files_scanned = ?, "
    "files_copied = ?, files_skipped = ?, files_deleted = ?, files_filtered = ?, "
    "bytes_copied = ?, bytes_total = ? WHERE id = ?";

constexpr std::string_view kStoreFilesFailed =
    "UPDATE backup_runs SET files_failed = ? WHERE id = ?";
constexpr std::string_view kStoreFilesOverwritten =
    "UPDATE backup_runs SET files_overwritten = ? WHERE id = ?";

constexpr std::string_view kMarkEndedEarly =
    "UPDATE backup_runs SET status = ?, finished_at = ?, error_message = ? WHERE id = ?";

// The runs of a job whose catalogue goes: all but the newest successful ones and the newest
// successful full run.
constexpr std::string_view kCataloguesToDrop =
    "SELECT id FROM backup_runs WHERE job_id = ?1 AND id NOT IN ( SELECT id FROM backup_runs "
    "WHERE job_id = ?1 AND status = 'success' ORDER BY id DESC LIMIT ?2 ) AND id NOT IN ( SELECT "
    "id FROM backup_runs WHERE job_id = ?1 AND status = 'success' AND backup_type = 'full' ORDER "
    "BY id DESC LIMIT 1 ) AND id NOT IN ( SELECT id FROM backup_runs r WHERE job_id = ?1 AND "
    "status = 'success' AND EXISTS ( SELECT 1 FROM file_catalog WHERE run_id = r.id ) ORDER BY "
    "id DESC LIMIT 1 ) AND id NOT IN ( SELECT id FROM backup_runs r WHERE job_id = ?1 AND status "
    "= 'success' AND backup_type = 'differential' AND NOT EXISTS ( SELECT 1 FROM backup_runs WHERE "
    "job_id = ?1 AND status = 'success' AND backup_type = 'full' ) AND EXISTS ( SELECT 1 FROM "
    "file_catalog WHERE run_id = r.id ) ORDER BY id LIMIT 1 ) AND EXISTS ( SELECT 1 FROM "
    "file_catalog WHERE run_id = backup_runs.id )";
constexpr std::string_view kFirstCatalogRow = "SELECT min(id) FROM file_catalog WHERE run_id = ?";
// A catalogue's rows were written in one transaction, so their ids follow each other: a batch is
// a range of ids, deleted straight from the table.
constexpr std::string_view kDropCatalogBatch =
    "DELETE FROM file_catalog WHERE id >= ?1 AND id < ?1 + ?2 AND run_id = ?3";

// Beyond the newest runs, the last successful full run stays: a differential run takes it as its
// base (its catalogue goes with its row). So does every run that is still a restore point: runs
// that found an unplugged disk must never push a real copy out; the catalogue retention decides
// when a point goes.
constexpr std::string_view kHistoryRetention =
    "DELETE FROM backup_runs WHERE job_id = ?1 AND id NOT IN ( SELECT id FROM backup_runs WHERE "
    "job_id = ?1 ORDER BY id DESC LIMIT ?2 ) AND id NOT IN ( SELECT id FROM backup_runs WHERE "
    "job_id = ?1 AND status = 'success' AND backup_type = 'full' ORDER BY id DESC LIMIT 1 ) AND "
    "NOT EXISTS ( SELECT 1 FROM file_catalog WHERE run_id = backup_runs.id )";

int64_t as_column(uint64_t counter) {
  return static_cast<int64_t>(std::min<uint64_t>(counter, INT64_MAX));
}

// A run's results wait this long for another writer (a compaction, another run's catalogue)
// rather than being lost; progress ticks do not wait at all, the next tick writes them.
constexpr std::chrono::milliseconds kResultWait = std::chrono::minutes(5);
constexpr std::chrono::milliseconds kTickWait{0};

// Catalogue rows of old runs go by batches, so that no other writer waits long behind them.
constexpr int64_t kRetentionBatch = 5000;

int64_t first_column(Row& row) {
  return row.i64();
}

// A base entry from the columns file_size, modified_at, hash_blake3, version, file_mode,
// changed_ns, file_inode, in that order; rows written before the last three were kept have none,
// and their metadata reads as unknown. A missing time reads as now.
BaseEntry base_entry_of(Row& row, Instant now) {
  const int64_t size = row.i64();
  const auto modified = row.optional_view();
  const auto digest = row.optional_view();
  const int64_t version = row.i64();
  const auto mode = row.optional_i64();
  const auto changed = row.optional_i64();
  const auto inode = row.optional_i64();
  FileMeta meta;
  if (mode) {
    meta = FileMeta{static_cast<uint32_t>(*mode & 07777) | S_IFREG, changed.value_or(0),
                    static_cast<uint64_t>(inode.value_or(0))};
  }
  return base_entry_from_row(size, modified, digest, version, now, meta);
}

// Runs a change on a connection that waits `wait` for another writer rather than failing.
template <typename... Values>
CommandResult<void> change_waiting(const DbPool& pool, std::chrono::milliseconds wait,
                                   std::string_view sql, const Values&... values) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(CommandError::database(connection.error()));
  }
  BusyTimeout patience(**connection, wait);
  return execute(**connection, sql, values...).map([](int64_t) {});
}

// How many rows a catalogue has, to size the map it is read into; 0 when it cannot be told.
size_t count_rows(Connection& connection, int64_t run_id) {
  const auto count = query_one(connection, kCountCatalog, first_column, run_id);
  return count && *count ? static_cast<size_t>(std::max<int64_t>(**count, 0)) : 0;
}

std::string catalog_insert_sql(size_t rows) {
  std::string sql(kInsertCatalogHead);
  for (size_t i = 0; i < rows; ++i) {
    sql += i == 0 ? "" : ", ";
    sql += kCatalogRow;
  }
  return sql;
}

// Rows [start, start + count) of the catalogue, which the engine gives in path order: the index on
// run and path then grows at its end, several times faster than with rows in any order. The texts
// are bound without a copy, from the catalogue and from `texts`, which outlive the statement's run.
DbResult<void> insert_catalog_rows(Connection& connection, int64_t run_id, const Catalog& catalog,
                                   size_t start, size_t count, std::vector<std::string>& texts) {
  auto insert = connection.prepare(catalog_insert_sql(count));
  if (!insert) {
    return tl::unexpected(insert.error());
  }
  texts.resize(2 * count);
  int index = 1;
  for (size_t i = 0; i < count; ++i) {
    const CatalogRow row = catalog.row(start + i);
    texts[2 * i] = format_timestamp(row.modified_at);
    texts[2 * i + 1] = row.hash_blake3->hex();
    insert->bind(index, run_id)
        .bind_unowned(index + 1, row.file_path)
        .bind(index + 2, as_column(row.file_size))
        .bind_unowned(index + 3, texts[2 * i])
        .bind_unowned(index + 4, texts[2 * i + 1])
        .bind(index + 5, row.version);
    if (row.meta.known()) {
      insert->bind(index + 6, static_cast<int64_t>(row.meta.permissions()))
          .bind(index + 7, row.meta.changed_ns)
          .bind(index + 8, static_cast<int64_t>(row.meta.inode));
    } else {
      insert->bind_null(index + 6).bind_null(index + 7).bind_null(index + 8);
    }
    index += 9;
  }
  return insert->run();
}

// Deletes the run's catalogue a batch at a time, so that no other writer waits long behind it.
void drop_catalog(const DbPool& pool, int64_t run_id) {
  for (;;) {
    const auto first = query_one(
        pool, kFirstCatalogRow, [](Row& row) { return row.optional_i64(); }, run_id);
    if (!first || !*first || !**first) {
      return;
    }
    if (!execute(pool, kDropCatalogBatch, ***first, kRetentionBatch, run_id)) {
      return;
    }
  }
}

// The first column of the first row of a query about one job, or nothing without a row.
CommandResult<std::optional<int64_t>> first_integer(const DbPool& pool, std::string_view sql,
                                                    int64_t job_id) {
  return query_one(pool, sql, first_column, job_id);
}

}  // namespace

CommandResult<int64_t> insert_run(const DbPool& pool, int64_t job_id, BackupType type,
                                  std::string_view trigger) {
  return query_one(pool, kInsertRun, first_column, job_id, backup_type_name(type), trigger,
                   now_timestamp())
      .map([](std::optional<int64_t> id) { return id.value_or(0); });
}

CommandResult<std::optional<int64_t>> choose_base_run(const DbPool& pool, int64_t job_id,
                                                      BackupType type) {
  if (type == BackupType::full) {
    return std::nullopt;
  }
  if (type != BackupType::differential) {
    return first_integer(pool, kLastSuccessful, job_id);
  }
  auto full = first_integer(pool, kLastSuccessfulFull, job_id);
  if (!full || *full) {
    return full;
  }
  return first_integer(pool, kFirstPoint, job_id);
}

CommandResult<std::optional<int64_t>> newest_point(const DbPool& pool, int64_t job_id) {
  return first_integer(pool, kNewestPoint, job_id);
}

std::optional<BaseEntry> held_entry(const DbPool& pool, int64_t job_id, int64_t except_run,
                                    std::string_view path) {
  const auto entry = query_one(
      pool, kHeldEntry, [](Row& row) { return base_entry_of(row, now_utc()); }, job_id, except_run,
      path);
  return entry ? *entry : std::nullopt;
}

CommandResult<std::optional<std::unordered_set<std::string>>> listed_among(
    const DbPool& pool, int64_t job_id, const std::unordered_set<std::string>& digests) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(CommandError::database(connection.error()));
  }
  std::unordered_set<std::string> listed;
  bool any_point = false;
  return for_each_row(
             **connection, kJobDigests,
             [&](Row& row) {
               any_point = true;
               if (std::string digest(row.view()); digests.contains(digest)) {
                 listed.insert(std::move(digest));
               }
               return true;
             },
             job_id)
      .map([&] { return any_point ? std::optional(std::move(listed)) : std::nullopt; });
}

CommandResult<uint64_t> last_success_files(const DbPool& pool, int64_t job_id) {
  return first_integer(pool, kLastSuccessFiles, job_id).map([](std::optional<int64_t> files) {
    return static_cast<uint64_t>(std::max<int64_t>(files.value_or(0), 0));
  });
}

CommandResult<std::optional<SuccessBytes>> last_success_bytes(const DbPool& pool, int64_t job_id) {
  return query_one(
      pool, kLastSuccessBytes,
      [](Row& row) {
        return SuccessBytes{row.count(), row.count()};
      },
      job_id);
}

CommandResult<bool> previous_run_clean(const DbPool& pool, int64_t job_id, int64_t run_id) {
  return query_one(pool, kPreviousRunClean, first_column, job_id, run_id)
      .map([](std::optional<int64_t> clean) { return clean.value_or(0) == 1; });
}

CommandResult<BaseCatalog> read_base_catalog(const DbPool& pool, int64_t run_id) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(CommandError::database(connection.error()));
  }
  const Instant now = now_utc();
  BaseCatalog catalog;
  catalog.reserve(count_rows(**connection, run_id));
  return for_each_row(
             **connection, kSelectCatalog,
             [&](Row& row) {
               const std::string_view path = row.view();
               catalog.insert_or_assign(path, base_entry_of(row, now));
               return true;
             },
             run_id)
      .map([&] { return std::move(catalog); });
}

CommandResult<BaseCatalog> read_placed(const DbPool& pool, int64_t job_id,
                                       std::optional<int64_t> newest_point) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(CommandError::database(connection.error()));
  }
  const Instant now = now_utc();
  BaseCatalog placed;
  return for_each_row(
             **connection, kSelectPlaced,
             [&](Row& row) {
               const std::string_view path = row.view();
               placed.insert_or_assign(path, base_entry_of(row, now));
               return true;
             },
             job_id, newest_point.value_or(0))
      .map([&] { return std::move(placed); });
}

CommandResult<std::vector<std::string>> earlier_stored_paths(const DbPool& pool, int64_t job_id,
                                                             std::optional<int64_t> base_run) {
  return query_all(
      pool, kEarlierStored, [](Row& row) { return row.text(); }, job_id, base_run.value_or(0));
}

CommandResult<void> store_progress(const DbPool& pool, int64_t run_id,
                                   const RunCounters& counters) {
  return change_waiting(pool, kTickWait, kUpdateProgress, as_column(counters.files_scanned),
                        as_column(counters.files_copied), as_column(counters.files_skipped),
                        as_column(counters.files_deleted), as_column(counters.bytes_copied),
                        as_column(counters.bytes_total), run_id);
}

CommandResult<void> insert_catalog(const DbPool& pool, int64_t run_id, const Catalog& catalog) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(CommandError::database(connection.error()));
  }
  BusyTimeout patience(**connection, kResultWait);
  auto transaction = (*connection)->begin();
  if (!transaction) {
    return tl::unexpected(CommandError::database(transaction.error()));
  }
  std::vector<std::string> texts;
  for (size_t start = 0; start < catalog.size(); start += kCatalogRowsPerStatement) {
    const size_t count = std::min(kCatalogRowsPerStatement, catalog.size() - start);
    auto inserted = insert_catalog_rows(**connection, run_id, catalog, start, count, texts);
    if (!inserted) {
      // the transaction rolls back as it goes away
      return tl::unexpected(CommandError::database(inserted.error()));
    }
  }
  return transaction->commit().map_error(CommandError::database);
}

CommandResult<void> mark_success(const DbPool& pool, int64_t run_id, const BackupOutcome& outcome) {
  const RunCounters& counters = outcome.counters;
  return change_waiting(pool, kResultWait, kMarkSuccess, format_timestamp(outcome.finished_at),
                        as_column(counters.files_scanned), as_column(counters.files_copied),
                        as_column(counters.files_skipped), as_column(counters.files_deleted),
                        as_column(counters.files_filtered), as_column(counters.bytes_copied),
                        as_column(counters.bytes_total), run_id);
}

CommandResult<void> mark_ended_early(const DbPool& pool, int64_t run_id, std::string_view status,
                                     std::string_view message) {
  return change_waiting(pool, kResultWait, kMarkEndedEarly, status, now_timestamp(), message,
                        run_id);
}

CommandResult<void> store_files_failed(const DbPool& pool, int64_t run_id, uint64_t files_failed) {
  return change_waiting(pool, kResultWait, kStoreFilesFailed, as_column(files_failed), run_id);
}

CommandResult<void> store_files_overwritten(const DbPool& pool, int64_t run_id,
                                            uint64_t overwritten) {
  return change_waiting(pool, kResultWait, kStoreFilesOverwritten, as_column(overwritten), run_id);
}

void apply_retention(const DbPool& pool, int64_t job_id, int64_t keep_catalogs, int64_t keep_runs) {
  const auto runs = query_all(pool, kCataloguesToDrop, first_column, job_id, keep_catalogs);
  for (const int64_t run_id : runs.value_or(std::vector<int64_t>{})) {
    drop_catalog(pool, run_id);
  }
  (void)execute(pool, kHistoryRetention, job_id, keep_runs);
}

}  // namespace kesto::runs_store
