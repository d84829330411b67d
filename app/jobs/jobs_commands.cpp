// The job commands' handlers: each takes its decoded arguments and calls the area.
#include "app/app_state.h"
#include "app/jobs/jobs.h"

namespace kesto {

// With no job stored, the answer is an empty array, not an error.
CommandResult<Json> cmd_list_backup_jobs(AppState& state) {
  return list_backup_jobs(state);
}

CommandResult<Json> cmd_get_backup_job(AppState& state, const JobArguments& args) {
  return get_backup_job(state, args.job_id);
}

CommandResult<Json> cmd_create_backup_job(AppState& state, const CreateJobArguments& args) {
  return create_backup_job(state, args.payload);
}

// args.job_id alone picks the row, while the payload supplies the full set of settings to write,
// not just the changed ones.
CommandResult<Json> cmd_update_backup_job(AppState& state, const UpdateJobArguments& args) {
  return update_backup_job(state, args.job_id, args.payload);
}

CommandResult<Json> cmd_set_backup_job_enabled(AppState& state, const EnableJobArguments& args) {
  return set_backup_job_enabled(state, args.job_id, args.enabled);
}

// Unlike the handlers above, success carries no value; a client of the command receives null.
CommandResult<void> cmd_delete_backup_job(AppState& state, const JobArguments& args) {
  return delete_backup_job(state, args.job_id);
}

}  // namespace kesto
