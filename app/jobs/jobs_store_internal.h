// The statements of backup_jobs that the job area runs. Each takes its own pooled connection; a
// change of a job that is gone answers not_found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/command_error.h"
#include "app/db/db.h"
#include "app/jobs/jobs.h"

namespace kesto {

// The new row; answers its id.
CommandResult<int64_t> insert_job(const DbPool& pool, const JobInput& input);
CommandResult<void> update_job_row(const DbPool& pool, int64_t job_id, const JobInput& input);
CommandResult<void> set_job_enabled_row(const DbPool& pool, int64_t job_id, bool enabled);
// The number of rows deleted.
CommandResult<int64_t> delete_job_row(const DbPool& pool, int64_t job_id);
// finished_at of the job's newest successful run, when it has one.
CommandResult<std::optional<std::string>> last_success_end(const DbPool& pool, int64_t job_id);

}  // namespace kesto
