// The settings' command handlers.
#include "app/app_state.h"
#include "app/settings/settings.h"

namespace kesto {

CommandResult<Json> cmd_get_settings(AppState& state) {
  return get_settings(state);
}

// Passes the payload on as it came; update_settings does the normalising and the pattern check
// itself.
CommandResult<Json> cmd_update_settings(AppState& state, const SettingsArguments& args) {
  return update_settings(state, args.payload);
}

}  // namespace kesto
