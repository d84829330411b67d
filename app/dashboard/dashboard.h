// The dashboard's overview figures and the per-day activity series.
#pragma once

#include "app/command_error.h"
#include "app/commands/args.h"
#include "app/json.h"

namespace kesto {

struct AppState;

CommandResult<Json> cmd_dashboard_overview(AppState& state, const Args& args);
CommandResult<Json> cmd_activity_series(AppState& state, const Args& args);

}  // namespace kesto
