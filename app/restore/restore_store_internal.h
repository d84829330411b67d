// The statements of the restore module over restore_runs, file_catalog and backup_runs. Each takes
// its own pooled connection; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/command_error.h"
#include "app/db/query.h"
#include "app/jobs/jobs.h"
#include "app/restore/restore.h"
#include "core/restore.h"

namespace kesto::restore_store {

// The job of a backup run, whatever the run's status: not_found "Cette version n'existe plus."
// for an unknown run, the job lookup's not_found for a job that went.
CommandResult<BackupJob> load_job_of_run(const DbPool& pool, int64_t run_id);

// Every catalogue row of the run as a restore entry, by file_path.
CommandResult<std::vector<RestoreEntry>> read_entries(const DbPool& pool, int64_t run_id);

// The new row, status "running" and counters at 0; answers its id.
CommandResult<int64_t> insert_restore_run(const DbPool& pool, int64_t job_id, int64_t source_run_id,
                                          std::string_view target_path, uint64_t files_requested);

// status "success", the report's end as finishing time, and the five counters.
CommandResult<void> mark_success(const DbPool& pool, int64_t restore_id,
                                 const RestoreReport& report);

// status "failed", the current time as finishing time, the user message.
CommandResult<void> mark_failed(const DbPool& pool, int64_t restore_id, std::string_view message);

// One row by id, or none.
CommandResult<std::optional<RestoreRun>> read_restore_run(const DbPool& pool, int64_t restore_id);

// The newest `limit` rows, highest id first.
CommandResult<std::vector<RestoreRun>> read_restore_runs(const DbPool& pool, int64_t limit);

}  // namespace kesto::restore_store
