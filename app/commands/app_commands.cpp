#include "app/commands/app_commands.h"

#include "app/app_state.h"
#include "app/db/data_dir.h"
#include "app/logs/logs.h"
#include "app/maintenance/maintenance.h"
#include "app/settings/settings.h"

namespace kesto {

Json app_info() {
  const auto path = resolve_database_path();
  return codec::encode(AppInfo{kVersion, kProductName, path ? *path : path.error(), "linux"});
}

CommandResult<Json> cmd_app_info(AppState&) {
  return app_info();
}

CommandResult<Json> cmd_get_settings(AppState& state) {
  return get_settings(state);
}

CommandResult<Json> cmd_update_settings(AppState& state, const SettingsArguments& args) {
  return update_settings(state, args.payload);
}

CommandResult<Json> cmd_run_maintenance(AppState& state) {
  return run_maintenance(state);
}

void quit_application_now(AppState& state) {
  state.runs.cancel_all();
  state.shell.request_exit(0);
}

CommandResult<void> cmd_quit_application(AppState& state) {
  quit_application_now(state);
  return {};
}

CommandResult<Json> cmd_recent_logs(AppState& state, const RecentLogsArguments& args) {
  return recent_logs(state.db, args.query);
}

CommandResult<int64_t> cmd_clear_logs(AppState& state) {
  return clear_logs(state.db);
}

}  // namespace kesto
