// The four watch commands: decode the job id, call the module, answer WatchStatus.
#include "app/watch/watch.h"

namespace kesto {

CommandResult<Json> cmd_start_watch_job(AppState& state, const Args& args) {
  return start_watch_job(state, args.i64("jobId")).map(&WatchStatus::to_json);
}

CommandResult<Json> cmd_stop_watch_job(AppState& state, const Args& args) {
  return stop_watch_job(state, args.i64("jobId")).map(&WatchStatus::to_json);
}

CommandResult<Json> cmd_watch_status(AppState& state, const Args& args) {
  return watch_status(state, args.i64("jobId")).map(&WatchStatus::to_json);
}

CommandResult<Json> cmd_watch_status_all(AppState& state, const Args&) {
  return watch_status_all(state).map([](const std::vector<WatchStatus>& statuses) {
    Json all = Json::array();
    for (const auto& status : statuses) {
      all.push_back(status.to_json());
    }
    return all;
  });
}

}  // namespace kesto
