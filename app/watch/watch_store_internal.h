// The statements of the watch area. Each takes its own pooled connection; safe from any thread.
#pragma once

#include <cstdint>

#include "app/command_error.h"
#include "app/db/db.h"

namespace kesto::watch_store {

// The job's watch_enabled flag, kept across restarts.
CommandResult<void> set_watch_enabled(const DbPool& pool, int64_t job_id, bool enabled);

// Whether the job's last successful run catalogued files; false when it cannot be told.
bool had_saved_files(const DbPool& pool, int64_t job_id);

}  // namespace kesto::watch_store
