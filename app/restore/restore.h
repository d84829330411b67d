// Restore points, restoring files and verifying a restore point.
#pragma once

#include "app/command_error.h"
#include "app/commands/args.h"
#include "app/json.h"

namespace kesto {

struct AppState;

CommandResult<Json> cmd_list_restore_points(AppState& state, const Args& args);
CommandResult<Json> cmd_list_restore_files(AppState& state, const Args& args);
CommandResult<Json> cmd_list_restore_runs(AppState& state, const Args& args);
CommandResult<Json> cmd_restore_files(AppState& state, const Args& args);
CommandResult<Json> cmd_verify_restore_point(AppState& state, const Args& args);

}  // namespace kesto
