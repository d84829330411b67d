// Handlers of the commands that belong to the application as a whole: app_info, the settings,
// maintenance, quitting and the backup log. Each decodes its arguments, calls its area and encodes
// the answer.
#pragma once

#include "app/command_error.h"
#include "app/commands/args.h"
#include "app/json.h"

namespace kesto {

struct AppState;

inline constexpr const char* kProductName = "Kesto Backup";
inline constexpr const char* kVersion = "1.1.0";

// {"version", "name", "database_path", "platform"}; never fails.
Json app_info();

CommandResult<Json> cmd_app_info(AppState& state, const Args& args);
CommandResult<Json> cmd_get_settings(AppState& state, const Args& args);
CommandResult<Json> cmd_update_settings(AppState& state, const Args& args);
CommandResult<Json> cmd_run_maintenance(AppState& state, const Args& args);
CommandResult<Json> cmd_quit_application(AppState& state, const Args& args);
CommandResult<Json> cmd_recent_logs(AppState& state, const Args& args);
CommandResult<Json> cmd_clear_logs(AppState& state, const Args& args);

// Raises every running backup's cancellation flag and asks the shell to end with code 0.
void quit_application_now(AppState& state);

}  // namespace kesto
