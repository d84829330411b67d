// The restore commands: decode the arguments, call the module, encode the answer.
#include "app/app_state.h"
#include "app/restore/restore.h"

namespace kesto {

CommandResult<Json> cmd_list_restore_points(AppState& state, const Args& args) {
  return list_restore_points(state.db, args.optional_i64("jobId"), args.optional_u32("limit"),
                             args.optional_u32("offset"))
      .map(codec::encode<std::vector<RestorePoint>>);
}

CommandResult<Json> cmd_list_restore_files(AppState& state, const Args& args) {
  return list_restore_files(state.db, args.i64("runId"), args.optional_string("search"),
                            args.optional_u32("limit"), args.optional_u32("offset"))
      .map(codec::encode<std::vector<RestoreFile>>);
}

CommandResult<Json> cmd_list_restore_runs(AppState& state, const Args& args) {
  return list_restore_runs(state.db, args.optional_u32("limit"))
      .map(codec::encode<std::vector<RestoreRun>>);
}

CommandResult<Json> cmd_restore_files(AppState& state, const Args& args) {
  return restore_files(state, args.record("payload", codec::decode<RestoreFilesRequest>))
      .map(codec::encode<RestoreRun>);
}

CommandResult<Json> cmd_verify_restore_point(AppState& state, const Args& args) {
  return verify_restore_point(state, args.i64("runId")).map(codec::encode<VerificationReport>);
}

}  // namespace kesto
