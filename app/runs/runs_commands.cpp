// The runs' command handlers: each takes its decoded arguments and calls the area.
#include "app/app_state.h"
#include "app/runs/runs.h"

namespace kesto {

CommandResult<RunView> cmd_run_backup(AppState& state, const RunBackupArguments& args) {
  const auto& confirmed = args.confirm_deletions;
  // The manual trigger lets a disabled job run and the confirmation count. The sign test comes
  // before the cast: -1 would otherwise become 18446744073709551615, while 0 still passes as a
  // count.
  return start_run(state, args.job_id, TriggerSource::manual,
                   confirmed && *confirmed >= 0 ? std::optional(static_cast<uint64_t>(*confirmed))
                                                : std::nullopt);
}

CommandResult<void> cmd_cancel_backup(AppState& state, const JobArguments& args) {
  return cancel_backup(state, args.job_id);
}

CommandResult<std::vector<RunView>> cmd_list_runs(AppState& state, const ListRunsArguments& args) {
  // Unset options pass through as they are; list_runs applies the default and the bounds.
  return list_runs(state.db, args.job_id, args.limit);
}

CommandResult<std::optional<RunView>> cmd_latest_run_for_job(AppState& state,
                                                             const JobArguments& args) {
  // A job without runs answers an empty optional, not an error.
  return latest_run_for_job(state.db, args.job_id);
}

}  // namespace kesto
