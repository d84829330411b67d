#include "app/watch/watch.h"

namespace kesto {

CommandResult<Json> cmd_start_watch_job(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}
CommandResult<Json> cmd_stop_watch_job(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}
CommandResult<Json> cmd_watch_status(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}
CommandResult<Json> cmd_watch_status_all(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

}  // namespace kesto
