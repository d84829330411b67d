// The handlers of the account commands and the readers of their payloads.
#include "app/app_state.h"
#include "app/users/users.h"

namespace kesto {
namespace {

// The value of `key`; nullptr when absent or null.
const Json* field(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Reads a text field into `out`; true when it is absent or null (the caller decides whether that
// is allowed through `required`) or a text.
bool read_text(const Json& object, const char* key, bool required,
               std::optional<std::string>& out) {
  const Json* value = field(object, key);
  if (value == nullptr) {
    return !required;
  }
  if (!value->is_string()) {
    return false;
  }
  out = value->get<std::string>();
  return true;
}

std::optional<LegacyUser> legacy_user_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> password_hash;
  std::optional<std::string> salt;
  LegacyUser user;
  if (!read_text(value, "username", true, username) ||
      !read_text(value, "display_name", true, display_name) ||
      !read_text(value, "email", false, user.email) ||
      !read_text(value, "role", false, user.role) ||
      !read_text(value, "avatar_color", false, user.avatar_color) ||
      !read_text(value, "created_at", false, user.created_at) ||
      !read_text(value, "last_login_at", false, user.last_login_at) ||
      !read_text(value, "password_hash", true, password_hash) ||
      !read_text(value, "salt", true, salt)) {
    return std::nullopt;
  }
  user.username = std::move(*username);
  user.display_name = std::move(*display_name);
  user.password_hash = std::move(*password_hash);
  user.salt = std::move(*salt);
  return user;
}

}  // namespace

std::optional<CreateUserRequest> create_request_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> secret;
  CreateUserRequest request;
  if (!read_text(value, "username", true, username) ||
      !read_text(value, "display_name", true, display_name) ||
      !read_text(value, "email", false, request.email) ||
      !read_text(value, "role", false, request.role) || !read_text(value, "secret", true, secret)) {
    return std::nullopt;
  }
  request.username = std::move(*username);
  request.display_name = std::move(*display_name);
  request.secret = std::move(*secret);
  return request;
}

std::optional<UpdateUserRequest> update_request_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  UpdateUserRequest request;
  if (!read_text(value, "display_name", false, request.display_name) ||
      !read_text(value, "email", false, request.email) ||
      !read_text(value, "role", false, request.role) ||
      !read_text(value, "secret", false, request.secret)) {
    return std::nullopt;
  }
  return request;
}

std::optional<LoginRequest> login_request_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  std::optional<std::string> username;
  std::optional<std::string> secret;
  if (!read_text(value, "username", true, username) || !read_text(value, "secret", true, secret)) {
    return std::nullopt;
  }
  return LoginRequest{std::move(*username), std::move(*secret)};
}

std::optional<std::vector<LegacyUser>> legacy_users_from_json(const Json& value) {
  if (!value.is_array()) {
    return std::nullopt;
  }
  std::vector<LegacyUser> users;
  for (const auto& element : value) {
    auto user = legacy_user_from_json(element);
    if (!user) {
      return std::nullopt;
    }
    users.push_back(std::move(*user));
  }
  return users;
}

CommandResult<Json> cmd_has_users(AppState& state, const Args&) {
  return has_users(state).map([](bool any) { return Json(any); });
}

CommandResult<Json> cmd_list_users(AppState& state, const Args&) {
  return list_users(state);
}

CommandResult<Json> cmd_create_user(AppState& state, const Args& args) {
  return create_user(state, args.record("payload", create_request_from_json));
}

CommandResult<Json> cmd_update_user(AppState& state, const Args& args) {
  const std::string user_id = args.string("userId");
  return update_user(state, user_id, args.record("payload", update_request_from_json));
}

CommandResult<Json> cmd_delete_user(AppState& state, const Args& args) {
  return delete_user(state, args.string("userId")).map([] { return Json(); });
}

CommandResult<Json> cmd_login(AppState& state, const Args& args) {
  return login(state, args.record("payload", login_request_from_json));
}

CommandResult<Json> cmd_logout(AppState& state, const Args& args) {
  state.sessions.close(args.string("token"));
  return Json();
}

CommandResult<Json> cmd_import_legacy_users(AppState& state, const Args& args) {
  return import_legacy_users(state, args.record("users", legacy_users_from_json))
      .map([](int64_t count) { return Json(count); });
}

}  // namespace kesto
