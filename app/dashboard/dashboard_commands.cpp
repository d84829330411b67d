#include "app/dashboard/dashboard.h"

namespace kesto {

CommandResult<Json> cmd_dashboard_overview(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_activity_series(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

}  // namespace kesto
