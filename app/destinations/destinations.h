// Registered destination folders, path inspection and the storage overview.
#pragma once

#include "app/command_error.h"
#include "app/commands/args.h"
#include "app/json.h"

namespace kesto {

struct AppState;

CommandResult<Json> cmd_list_destinations(AppState& state, const Args& args);
CommandResult<Json> cmd_create_destination(AppState& state, const Args& args);
CommandResult<Json> cmd_update_destination(AppState& state, const Args& args);
CommandResult<Json> cmd_delete_destination(AppState& state, const Args& args);
CommandResult<Json> cmd_inspect_destination_path(AppState& state, const Args& args);
CommandResult<Json> cmd_storage_overview(AppState& state, const Args& args);

}  // namespace kesto
