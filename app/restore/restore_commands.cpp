// The restore commands: decode the arguments, call the module, encode the answer.
#include "app/app_state.h"
#include "app/restore/restore.h"
#include "app/runs/job_disks.h"

namespace kesto {

CommandResult<std::vector<RestorePoint>> cmd_list_restore_points(
    AppState& state, const RestorePointsArguments& args) {
  // Must come before the listing, which reports each job's destination and tests whether it is a
  // folder now. An absent job id is passed on as it is to both calls.
  follow_job_disks(state, args.job_id);
  return list_restore_points(state.db, args.job_id, args.limit, args.offset);
}

CommandResult<std::vector<RestoreFile>> cmd_list_restore_files(
    AppState& state, const RestoreFilesListArguments& args) {
  return list_restore_files(state.db, args.run_id, args.search, args.limit, args.offset);
}

CommandResult<std::vector<RestoreRun>> cmd_list_restore_runs(AppState& state,
                                                             const RestoreRunsArguments& args) {
  // An absent limit stays absent, so the default and the bounds are applied in list_restore_runs
  // alone.
  return list_restore_runs(state.db, args.limit);
}

CommandResult<RestoreRun> cmd_restore_files(AppState& state, const RestoreArguments& args) {
  // No disk step here: restore_files locates the job's disks itself before testing the
  // destination.
  return restore_files(state, args.payload);
}

CommandResult<VerificationReport> cmd_verify_restore_point(AppState& state,
                                                           const RestorePointArguments& args) {
  return verify_restore_point(state, args.run_id);
}

}  // namespace kesto
