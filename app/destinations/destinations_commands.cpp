// The destination commands: decode the arguments, call the registry, encode the answer.
#include "app/app_state.h"
#include "app/destinations/destinations.h"
#include "app/text.h"

namespace kesto {

CommandResult<Json> cmd_list_destinations(AppState& state) {
  return list_destinations(state.db);
}

CommandResult<Json> cmd_create_destination(AppState& state,
                                           const CreateDestinationArguments& args) {
  return create_destination(state.db, args.payload);
}

CommandResult<Json> cmd_update_destination(AppState& state,
                                           const UpdateDestinationArguments& args) {
  return update_destination(state.db, args.destination_id, args.payload);
}

CommandResult<void> cmd_delete_destination(AppState& state, const DestinationArguments& args) {
  return delete_destination(state.db, args.destination_id);
}

// A blank path is the only input this command answers with an error. A folder that is missing or
// doesn't answer in time still gives an inspection, with its `problem` set. The registry isn't
// read.
CommandResult<PathInspection> cmd_inspect_destination_path(AppState&,
                                                           const InspectPathArguments& args) {
  // Trimmed before the check, so a space, a tab and a no-break space together count as empty.
  const std::string path = trim_unicode(args.path);
  if (path.empty()) {
    return tl::unexpected(CommandError::invalid_input("Chemin vide."));
  }
  return inspect_path_within(path);
}

// `true` adds the list of unregistered folders, which the dashboard's figures leave out. `map`
// passes an error through untouched.
CommandResult<StorageFigures> cmd_storage_overview(AppState& state) {
  return storage_overview(state.db).map(
      [](const StorageOverview& overview) { return storage_figures(overview, true); });
}

}  // namespace kesto
