/*
 * Answers what the application is and stops it.
 */
#include "app/commands/app_commands.h"

#include "app/app_state.h"
#include "app/db/data_dir.h"

namespace kesto {

Json app_info() {
  const auto path = resolve_database_path();
  // When no path resolves, the reason takes its place, so the command still succeeds.
  return codec::encode(AppInfo{kVersion, kProductName, path ? *path : path.error(), "linux"});
}

CommandResult<Json> cmd_app_info(AppState&) {
  return app_info();
}

void quit_application_now(AppState& state) {
  // Cancellation is raised before the exit is requested.
  state.runs.cancel_all();
  state.shell.request_exit(0);
}

CommandResult<void> cmd_quit_application(AppState& state) {
  quit_application_now(state);
  return {};
}

}  // namespace kesto
