// Maintenance of the database: deleting backup-log lines older than the retention period and,
// when something was deleted on demand and no backup or restore is going on, compacting the file
// and emptying its write-ahead log. Safe from any thread.
#pragma once

#include <cstdint>

#include "app/command_error.h"
#include "app/db/db.h"
#include "app/json.h"

namespace kesto {

struct AppState;

// Deletes lines older than `days` days (0 counts as 1); answers how many went.
DbResult<int64_t> purge_logs(const DbPool& pool, uint32_t days);

// The run_maintenance command: {"logs_deleted", "database_compacted"}.
CommandResult<Json> run_maintenance(AppState& state);

}  // namespace kesto
