// The journal's command handlers.
#include "app/app_state.h"
#include "app/logs/logs.h"

namespace kesto {

// An absent query is passed on as it is; recent_logs then answers with its default limit.
CommandResult<Json> cmd_recent_logs(AppState& state, const RecentLogsArguments& args) {
  return recent_logs(state.db, args.query);
}

CommandResult<int64_t> cmd_clear_logs(AppState& state) {
  return clear_logs(state.db);
}

}  // namespace kesto
