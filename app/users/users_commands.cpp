#include "app/users/users.h"

namespace kesto {

CommandResult<Json> cmd_has_users(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_list_users(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_create_user(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_update_user(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_delete_user(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_login(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_import_legacy_users(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

}  // namespace kesto
