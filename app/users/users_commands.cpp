// The handlers of the account commands.
#include "app/app_state.h"
#include "app/users/users.h"

namespace kesto {

CommandResult<Json> cmd_has_users(AppState& state, const Args&) {
  return has_users(state).map([](bool any) { return Json(any); });
}

CommandResult<Json> cmd_list_users(AppState& state, const Args&) {
  return list_users(state);
}

CommandResult<Json> cmd_create_user(AppState& state, const Args& args) {
  return create_user(state, args.record("payload", codec::decode<CreateUserRequest>));
}

CommandResult<Json> cmd_update_user(AppState& state, const Args& args) {
  const std::string user_id = args.string("userId");
  return update_user(state, user_id, args.record("payload", codec::decode<UpdateUserRequest>));
}

CommandResult<Json> cmd_delete_user(AppState& state, const Args& args) {
  return delete_user(state, args.string("userId")).map([] { return Json(); });
}

CommandResult<Json> cmd_login(AppState& state, const Args& args) {
  return login(state, args.record("payload", codec::decode<LoginRequest>));
}

CommandResult<Json> cmd_logout(AppState& state, const Args& args) {
  state.sessions.close(args.string("token"));
  return Json();
}

CommandResult<Json> cmd_import_legacy_users(AppState& state, const Args& args) {
  return import_legacy_users(state, args.record("users", codec::decode<std::vector<LegacyUser>>))
      .map([](int64_t count) { return Json(count); });
}

}  // namespace kesto
