// The dashboard commands: decode the arguments, compute, answer.
#include "app/app_state.h"
#include "app/dashboard/dashboard.h"
#include "schedule/schedule.h"

namespace kesto {

CommandResult<Json> cmd_dashboard_overview(AppState& state) {
  return dashboard_overview(state, now_utc());
}

CommandResult<Json> cmd_activity_series(AppState& state, const ActivityArguments& args) {
  return activity_series(state.db, args.days, local_zone(), now_utc());
}

}  // namespace kesto
