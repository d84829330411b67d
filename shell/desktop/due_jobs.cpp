#include "app/scheduler/scheduler.h"
#include "shell/desktop/desktop_internal.h"

namespace kesto {

void start_due_jobs_pass(AppState& state) {
  // A pass waits for the backups it starts: it runs on the blocking pool, never on the main loop.
  state.runtime.spawn_blocking([&state] { run_due_jobs(state); });
}

}  // namespace kesto
