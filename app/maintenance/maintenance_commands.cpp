// The maintenance command's handler.
#include "app/app_state.h"
#include "app/maintenance/maintenance.h"

namespace kesto {

CommandResult<Json> cmd_run_maintenance(AppState& state) {
  return run_maintenance(state);
}

}  // namespace kesto
