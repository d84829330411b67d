// The four watch commands: decode the job id, call the module, answer WatchStatus.
#include "app/watch/watch.h"

namespace kesto {

namespace {

Json status_json(const WatchStatus& status) {
  return codec::encode(watch_status_view(status));
}

}  // namespace

CommandResult<Json> cmd_start_watch_job(AppState& state, const Args& args) {
  return start_watch_job(state, args.i64("jobId")).map(status_json);
}

CommandResult<Json> cmd_stop_watch_job(AppState& state, const Args& args) {
  return stop_watch_job(state, args.i64("jobId")).map(status_json);
}

CommandResult<Json> cmd_watch_status(AppState& state, const Args& args) {
  return watch_status(state, args.i64("jobId")).map(status_json);
}

CommandResult<Json> cmd_watch_status_all(AppState& state, const Args&) {
  return watch_status_all(state).map([](const std::vector<WatchStatus>& statuses) {
    Json all = Json::array();
    for (const auto& status : statuses) {
      all.push_back(status_json(status));
    }
    return all;
  });
}

}  // namespace kesto
