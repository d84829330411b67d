#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/runs/run_store_internal.h"

namespace kesto::run_store {
namespace {

constexpr std::string_view kInsertRun =
    "INSERT INTO backup_runs (job_id, status, backup_type, trigger_source, started_at) "
    "VALUES (?, 'running', ?, ?, ?)";

constexpr std::string_view kLastSuccessfulFull =
    "SELECT id FROM backup_runs WHERE job_id = ? AND status = 'success' AND backup_type = 'full' "
    "ORDER BY id DESC LIMIT 1";
constexpr std::string_view kLastSuccessful =
    "SELECT id FROM backup_runs WHERE job_id = ? AND status = 'success' ORDER BY id DESC LIMIT 1";

constexpr std::string_view kLastSuccessFiles =
    "SELECT files_scanned FROM backup_runs WHERE job_id = ? AND status = 'success' "
    "ORDER BY id DESC LIMIT 1";

constexpr std::string_view kSelectCatalog =
    "SELECT file_path, file_size, modified_at, hash_blake3, version FROM file_catalog "
    "WHERE run_id = ?";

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
    "INSERT INTO file_catalog (run_id, file_path, file_size, modified_at, hash_blake3, version) "
    "VALUES ";
constexpr std::string_view kCatalogRow = "(?, ?, ?, ?, ?, ?)";
constexpr size_t kCatalogRowsPerStatement = 100;

constexpr std::string_view kMarkSuccess =
    "UPDATE backup_runs SET status = 'success', finished_at = ?, files_scanned = ?, "
    "files_copied = ?, files_skipped = ?, files_deleted = ?, files_filtered = ?, "
    "bytes_copied = ?, bytes_total = ? WHERE id = ?";

constexpr std::string_view kStoreFilesFailed =
    "UPDATE backup_runs SET files_failed = ? WHERE id = ?";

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
    "id DESC LIMIT 1 ) AND EXISTS ( SELECT 1 FROM file_catalog WHERE run_id = backup_runs.id )";
constexpr std::string_view kFirstCatalogRow = "SELECT min(id) FROM file_catalog WHERE run_id = ?";
// A catalogue's rows were written in one transaction, so their ids follow each other: a batch is
// a range of ids, deleted straight from the table.
constexpr std::string_view kDropCatalogBatch =
    "DELETE FROM file_catalog WHERE id >= ?1 AND id < ?1 + ?2 AND run_id = ?3";

// Beyond the newest runs, the last successful full run stays: a differential run takes it as its
// base (its catalogue goes with its row). So does the newest restore point: runs that found an
// unplugged disk must never push the last real copy out.
constexpr std::string_view kHistoryRetention =
    "DELETE FROM backup_runs WHERE job_id = ?1 AND id NOT IN ( SELECT id FROM backup_runs WHERE "
    "job_id = ?1 ORDER BY id DESC LIMIT ?2 ) AND id NOT IN ( SELECT id FROM backup_runs WHERE "
    "job_id = ?1 AND status = 'success' AND backup_type = 'full' ORDER BY id DESC LIMIT 1 ) AND "
    "id NOT IN ( SELECT id FROM backup_runs r WHERE job_id = ?1 AND status = 'success' AND "
    "EXISTS ( SELECT 1 FROM file_catalog WHERE run_id = r.id ) ORDER BY id DESC LIMIT 1 )";

int64_t as_column(uint64_t counter) {
  return static_cast<int64_t>(std::min<uint64_t>(counter, INT64_MAX));
}

// A run's results wait this long for another writer (a compaction, another run's catalogue)
// rather than being lost; progress ticks do not wait at all, the next tick writes them.
constexpr std::chrono::milliseconds kResultWait = std::chrono::minutes(5);
constexpr std::chrono::milliseconds kTickWait{0};

// Catalogue rows of old runs go by batches, so that no other writer waits long behind them.
constexpr int64_t kRetentionBatch = 5000;

template <typename Bind>
DbResult<void> run_statement(const DbPool& pool, std::string_view sql, Bind bind,
                             std::chrono::milliseconds wait = BusyTimeout::kDefault) {
  return run_change(pool, sql, std::move(bind), wait).map([](int64_t) {});
}

// How many rows a catalogue has, to size the map it is read into; 0 when it cannot be told.
size_t count_rows(Connection& connection, int64_t run_id) {
  auto count = connection.prepare(kCountCatalog);
  if (!count) {
    return 0;
  }
  count->bind(1, run_id);
  const auto row = count->step();
  return row && *row ? static_cast<size_t>(std::max<int64_t>(count->column_int64(0), 0)) : 0;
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
    index += 6;
  }
  return insert->run();
}

// Deletes the run's catalogue a batch at a time, so that no other writer waits long behind it.
void drop_catalog(const DbPool& pool, int64_t run_id) {
  for (;;) {
    auto connection = pool.acquire();
    if (!connection) {
      return;
    }
    auto first = (*connection)->prepare(kFirstCatalogRow);
    if (!first) {
      return;
    }
    first->bind(1, run_id);
    const auto row = first->step();
    if (!row || !*row || first->is_null(0)) {
      return;
    }
    const int64_t from = first->column_int64(0);
    first->reset();
    auto remove = (*connection)->prepare(kDropCatalogBatch);
    if (!remove) {
      return;
    }
    remove->bind(1, from).bind(2, kRetentionBatch).bind(3, run_id);
    if (!remove->run()) {
      return;
    }
  }
}

// The first column of the first row of a query about one job, or nothing without a row.
DbResult<std::optional<int64_t>> first_integer(const DbPool& pool, std::string_view sql,
                                               int64_t job_id) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  auto select = (*connection)->prepare(sql);
  if (!select) {
    return tl::unexpected(select.error());
  }
  select->bind(1, job_id);
  auto row = select->step();
  if (!row) {
    return tl::unexpected(row.error());
  }
  return *row ? std::optional(select->column_int64(0)) : std::nullopt;
}

}  // namespace

DbResult<int64_t> insert_run(const DbPool& pool, int64_t job_id, BackupType type,
                             std::string_view trigger) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  auto insert = (*connection)->prepare(kInsertRun);
  if (!insert) {
    return tl::unexpected(insert.error());
  }
  insert->bind(1, job_id).bind(2, backup_type_name(type)).bind(3, trigger).bind(4, now_timestamp());
  if (auto done = insert->run(); !done) {
    return tl::unexpected(done.error());
  }
  return (*connection)->last_insert_rowid();
}

DbResult<std::optional<int64_t>> choose_base_run(const DbPool& pool, int64_t job_id,
                                                 BackupType type) {
  if (type == BackupType::full) {
    return std::nullopt;
  }
  return first_integer(
      pool, type == BackupType::differential ? kLastSuccessfulFull : kLastSuccessful, job_id);
}

DbResult<uint64_t> last_success_files(const DbPool& pool, int64_t job_id) {
  return first_integer(pool, kLastSuccessFiles, job_id).map([](std::optional<int64_t> files) {
    return static_cast<uint64_t>(std::max<int64_t>(files.value_or(0), 0));
  });
}

DbResult<BaseCatalog> read_base_catalog(const DbPool& pool, int64_t run_id) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  auto select = (*connection)->prepare(kSelectCatalog);
  if (!select) {
    return tl::unexpected(select.error());
  }
  select->bind(1, run_id);
  const Instant now = now_utc();
  BaseCatalog catalog;
  catalog.reserve(count_rows(**connection, run_id));
  for (;;) {
    auto row = select->step();
    if (!row) {
      return tl::unexpected(row.error());
    }
    if (!*row) {
      return catalog;
    }
    catalog.insert_or_assign(
        select->column_view(0),
        base_entry_from_row(select->column_int64(1), select->column_optional_view(2),
                            select->column_optional_view(3), select->column_int64(4), now));
  }
}

DbResult<std::vector<std::string>> earlier_stored_paths(const DbPool& pool, int64_t job_id,
                                                        std::optional<int64_t> base_run) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  auto select = (*connection)->prepare(kEarlierStored);
  if (!select) {
    return tl::unexpected(select.error());
  }
  select->bind(1, job_id).bind(2, base_run.value_or(0));
  std::vector<std::string> paths;
  for (;;) {
    auto row = select->step();
    if (!row) {
      return tl::unexpected(row.error());
    }
    if (!*row) {
      return paths;
    }
    paths.emplace_back(select->column_view(0));
  }
}

DbResult<void> store_progress(const DbPool& pool, int64_t run_id, const RunCounters& counters) {
  return run_statement(
      pool, kUpdateProgress,
      [&](Statement& update) {
        update.bind(1, as_column(counters.files_scanned))
            .bind(2, as_column(counters.files_copied))
            .bind(3, as_column(counters.files_skipped))
            .bind(4, as_column(counters.files_deleted))
            .bind(5, as_column(counters.bytes_copied))
            .bind(6, as_column(counters.bytes_total))
            .bind(7, run_id);
      },
      kTickWait);
}

DbResult<void> insert_catalog(const DbPool& pool, int64_t run_id, const Catalog& catalog) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  BusyTimeout patience(**connection, kResultWait);
  auto transaction = (*connection)->begin();
  if (!transaction) {
    return tl::unexpected(transaction.error());
  }
  std::vector<std::string> texts;
  for (size_t start = 0; start < catalog.size(); start += kCatalogRowsPerStatement) {
    const size_t count = std::min(kCatalogRowsPerStatement, catalog.size() - start);
    auto inserted = insert_catalog_rows(**connection, run_id, catalog, start, count, texts);
    if (!inserted) {
      return inserted;  // the transaction rolls back as it goes away
    }
  }
  return transaction->commit();
}

DbResult<void> mark_success(const DbPool& pool, int64_t run_id, const BackupOutcome& outcome) {
  const RunCounters& counters = outcome.counters;
  return run_statement(
      pool, kMarkSuccess,
      [&](Statement& update) {
        update.bind(1, format_timestamp(outcome.finished_at))
            .bind(2, as_column(counters.files_scanned))
            .bind(3, as_column(counters.files_copied))
            .bind(4, as_column(counters.files_skipped))
            .bind(5, as_column(counters.files_deleted))
            .bind(6, as_column(counters.files_filtered))
            .bind(7, as_column(counters.bytes_copied))
            .bind(8, as_column(counters.bytes_total))
            .bind(9, run_id);
      },
      kResultWait);
}

DbResult<void> mark_ended_early(const DbPool& pool, int64_t run_id, std::string_view status,
                                std::string_view message) {
  return run_statement(
      pool, kMarkEndedEarly,
      [&](Statement& update) {
        update.bind(1, status).bind(2, now_timestamp()).bind(3, message).bind(4, run_id);
      },
      kResultWait);
}

DbResult<void> store_files_failed(const DbPool& pool, int64_t run_id, uint64_t files_failed) {
  return run_statement(
      pool, kStoreFilesFailed,
      [&](Statement& update) { update.bind(1, as_column(files_failed)).bind(2, run_id); },
      kResultWait);
}

void apply_retention(const DbPool& pool, int64_t job_id, int64_t keep_catalogs, int64_t keep_runs) {
  std::vector<int64_t> runs;
  {
    auto connection = pool.acquire();
    if (!connection) {
      return;
    }
    auto select = (*connection)->prepare(kCataloguesToDrop);
    if (!select) {
      return;
    }
    select->bind(1, job_id).bind(2, keep_catalogs);
    for (auto row = select->step(); row && *row; row = select->step()) {
      runs.push_back(select->column_int64(0));
    }
  }
  for (const int64_t run_id : runs) {
    drop_catalog(pool, run_id);
  }
  (void)run_statement(pool, kHistoryRetention,
                      [&](Statement& remove) { remove.bind(1, job_id).bind(2, keep_runs); });
}

}  // namespace kesto::run_store
