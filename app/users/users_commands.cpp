// The handlers of the account commands.
#include "app/app_state.h"
#include "app/users/users.h"

namespace kesto {

CommandResult<bool> cmd_has_users(AppState& state) {
  return has_users(state);
}

CommandResult<Json> cmd_list_users(AppState& state) {
  return list_users(state);
}

CommandResult<Json> cmd_create_user(AppState& state, const CreateUserArguments& args) {
  return create_user(state, args.payload);
}

// The account id travels beside the payload, as the JSON key "userId", so it cannot be one of the
// fields that the update changes.
CommandResult<Json> cmd_update_user(AppState& state, const UpdateUserArguments& args) {
  return update_user(state, args.user_id, args.payload);
}

CommandResult<void> cmd_delete_user(AppState& state, const UserArguments& args) {
  return delete_user(state, args.user_id);
}

CommandResult<Json> cmd_login(AppState& state, const LoginArguments& args) {
  return login(state, args.payload);
}

CommandResult<void> cmd_logout(AppState& state, const LogoutArguments& args) {
  // Whatever close returns is not looked at, so signing out twice with the same token answers
  // success both times.
  state.sessions.close(args.token);
  return {};
}

CommandResult<int64_t> cmd_import_legacy_users(AppState& state, const ImportUsersArguments& args) {
  return import_legacy_users(state, args.users);
}

}  // namespace kesto
