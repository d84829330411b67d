// Local accounts, sign-in and the import of legacy accounts.
#pragma once

#include "app/command_error.h"
#include "app/commands/args.h"
#include "app/json.h"

namespace kesto {

struct AppState;

CommandResult<Json> cmd_has_users(AppState& state, const Args& args);
CommandResult<Json> cmd_list_users(AppState& state, const Args& args);
CommandResult<Json> cmd_create_user(AppState& state, const Args& args);
CommandResult<Json> cmd_update_user(AppState& state, const Args& args);
CommandResult<Json> cmd_delete_user(AppState& state, const Args& args);
CommandResult<Json> cmd_login(AppState& state, const Args& args);
CommandResult<Json> cmd_import_legacy_users(AppState& state, const Args& args);

}  // namespace kesto
