#include "app/destinations/destinations.h"

namespace kesto {

CommandResult<Json> cmd_list_destinations(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_create_destination(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_update_destination(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_delete_destination(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_inspect_destination_path(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

CommandResult<Json> cmd_storage_overview(AppState& /*state*/, const Args& /*args*/) {
  return tl::unexpected(CommandError::internal("pas encore disponible"));
}

}  // namespace kesto
