// The watch area's statements over backup_jobs and the catalogue.
#include <string_view>

#include "app/db/query.h"
#include "app/watch/watch_store_internal.h"

namespace kesto::watch_store {
namespace {

constexpr std::string_view kSetWatchEnabled =
    "UPDATE backup_jobs SET watch_enabled = ? WHERE id = ?";

// The inner select takes the newest successful run by id. Without one it yields null, run_id =
// NULL matches no row, and EXISTS answers 0.
constexpr std::string_view kHasSavedFiles =
    "SELECT EXISTS (SELECT 1 FROM file_catalog WHERE run_id = (SELECT id FROM backup_runs "
    "WHERE job_id = ? AND status = 'success' ORDER BY id DESC LIMIT 1))";

}  // namespace

CommandResult<void> set_watch_enabled(const DbPool& pool, int64_t job_id, bool enabled) {
  // The number that execute answers is dropped: callers learn success or error and nothing else.
  return execute(pool, kSetWatchEnabled, enabled ? 1 : 0, job_id).map([](int64_t) {});
}

bool had_saved_files(const DbPool& pool, int64_t job_id) {
  const auto saved = query_one(
      pool, kHasSavedFiles, [](Row& row) { return row.i64() == 1; }, job_id);
  // A failed query and an answer without a row both end as false.
  return saved && saved->value_or(false);
}

}  // namespace kesto::watch_store
