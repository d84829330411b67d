// The destination commands: decode the arguments, call the registry, encode the answer.
#include "app/app_state.h"
#include "app/destinations/destinations.h"
#include "app/text.h"

namespace kesto {

CommandResult<Json> cmd_list_destinations(AppState& state, const Args&) {
  return list_destinations(state.db);
}

CommandResult<Json> cmd_create_destination(AppState& state, const Args& args) {
  return create_destination(state.db,
                            args.record("payload", codec::decode<SaveDestinationRequest>));
}

CommandResult<Json> cmd_update_destination(AppState& state, const Args& args) {
  const std::string id = args.string("destinationId");
  return update_destination(state.db, id,
                            args.record("payload", codec::decode<SaveDestinationRequest>));
}

CommandResult<Json> cmd_delete_destination(AppState& state, const Args& args) {
  return delete_destination(state.db, args.string("destinationId")).map([] { return Json(); });
}

CommandResult<Json> cmd_inspect_destination_path(AppState&, const Args& args) {
  const std::string path = trim_unicode(args.string("path"));
  if (path.empty()) {
    return tl::unexpected(CommandError::invalid_input("Chemin vide."));
  }
  return codec::encode(inspect_path_within(path));
}

CommandResult<Json> cmd_storage_overview(AppState& state, const Args&) {
  return storage_overview(state.db).map(
      [](const StorageOverview& overview) { return storage_overview_json(overview, true); });
}

}  // namespace kesto
