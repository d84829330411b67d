// The four watch commands: decode the job id, call the module, answer WatchStatus.
#include "app/app_state.h"
#include "app/watch/watch.h"

namespace kesto {

// An error from start_watch_job passes through map untouched, so the screen receives that error as
// it is; the view is built from a success.
CommandResult<WatchStatusView> cmd_start_watch_job(AppState& state, const JobArguments& args) {
  return start_watch_job(state, args.job_id).map(watch_status_view);
}

CommandResult<WatchStatusView> cmd_stop_watch_job(AppState& state, const JobArguments& args) {
  return stop_watch_job(state, args.job_id).map(watch_status_view);
}

CommandResult<WatchStatusView> cmd_watch_status(AppState& state, const JobArguments& args) {
  return watch_status(state, args.job_id).map(watch_status_view);
}

CommandResult<std::vector<WatchStatusView>> cmd_watch_status_all(AppState& state) {
  // Converts the statuses one by one in the order given, so the highest id stays first; with no
  // job the answer is an empty list, not an error.
  return watch_status_all(state).map([](const std::vector<WatchStatus>& statuses) {
    std::vector<WatchStatusView> views;
    for (const auto& status : statuses) {
      views.push_back(watch_status_view(status));
    }
    return views;
  });
}

}  // namespace kesto
