#include "app/restore/restore.h"

namespace kesto {

CommandResult<Json> cmd_list_restore_points(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_list_restore_files(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_list_restore_runs(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_restore_files(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_verify_restore_point(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

}  // namespace kesto
