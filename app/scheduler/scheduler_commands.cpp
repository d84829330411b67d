// The scheduler's command handler.
#include "app/app_state.h"
#include "app/scheduler/scheduler.h"

namespace kesto {

CommandResult<int64_t> cmd_run_due_jobs_now(AppState& state) {
  return run_due_jobs_now(state);
}

}  // namespace kesto
