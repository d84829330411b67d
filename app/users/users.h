// Local accounts: the rules on identifiers, codes and roles, the account view, the five account
// commands, sign-in with Argon2id verifiers and the lock-out after repeated failures, and the
// one-time import of the accounts of the earlier browser-only version (SHA-256 digests, upgraded
// to Argon2id at their first successful sign-in). Sessions and the rights of the roles live
// in sessions.h.
//
// Codes and verifiers never leave this module: no answer, error record or log line carries them;
// nor do session tokens, which only the sign-in answer carries.
// The pure functions are safe from any thread; the commands too (each statement runs on its own
// pooled connection). Hashing takes tens of milliseconds, so the commands that hash run on the
// blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/json.h"
#include "core/timestamp.h"

namespace kesto {

struct AppState;

// ---- Rules ------------------------------------------------------------------------------------

// Trims, lower-cases (full Unicode) and checks an identifier: not empty, at most 64 characters,
// only letters, digits, ".", "-" and "_". The stored form, or invalid_input.
CommandResult<std::string> normalize_username(std::string_view username);

// A code must hold at least four characters once trimmed; invalid_input otherwise.
CommandResult<void> check_code_length(std::string_view secret);

// "admin" or "operator" when the text, trimmed and ASCII lower-cased, is one of them; else
// "viewer" (an unknown role is never an error).
std::string read_role(std::string_view role);

// The avatar colour of the account that has `index` accounts before it.
std::string_view avatar_color(int64_t index);

// ---- Verifiers and lock-out -------------------------------------------------------------------

inline constexpr std::string_view kArgon2idPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// The Argon2id PHC string of `secret` with a fresh 16-byte salt; internal "Impossible de
// sécuriser ce mot de passe." when hashing fails.
CommandResult<std::string> hash_secret(std::string_view secret);

// Whether `secret` matches a PHC string, with the parameters written in it; a string that does
// not parse is a mismatch.
bool verify_argon2id(std::string_view secret, const std::string& phc);

// The legacy verifier: lower-case hexadecimal SHA-256 of salt ":" trimmed code
// ":pilor-gandem-wosk".
std::string legacy_digest(std::string_view salt, std::string_view secret);

// legacy_digest compared with `stored` in constant time; different lengths are a mismatch.
bool verify_legacy(std::string_view secret, std::string_view salt, std::string_view stored);

// Whether a stored verifier is to be checked as a legacy digest: its algorithm says so, or it is
// not a PHC string but 64 hexadecimal digits (rows of the old accounts table took the algorithm
// column's default when it was added).
bool is_legacy_verifier(std::string_view algo, std::string_view stored);

inline constexpr std::chrono::seconds kLongestLock{900};

// The lock that the `failures`-th consecutive failure sets: none up to four, then 30 s doubling
// up to 900 s.
std::optional<std::chrono::seconds> lock_duration(int64_t failures);

// When a stored lock ends, seen at `now`: nothing when the text does not parse or lies in the
// past; a lock ending further away than the longest one (the clock was set back) ends
// kLongestLock after `now`.
std::optional<Instant> lock_end(const std::optional<std::string>& locked_until, Instant now);

// ---- Account records --------------------------------------------------------------------------

struct CreateUserRequest {
  std::string username;
  std::string display_name;
  std::optional<std::string> email;
  std::optional<std::string> role;
  std::string secret;
};

struct UpdateUserRequest {
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<std::string> role;
  std::optional<std::string> secret;
};

struct LoginRequest {
  std::string username;
  std::string secret;
};

struct LegacyUser {
  std::string username;
  std::string display_name;
  std::optional<std::string> email;
  std::optional<std::string> role;
  std::optional<std::string> avatar_color;
  std::optional<std::string> created_at;
  std::optional<std::string> last_login_at;
  std::string password_hash;
  std::string salt;
};

inline constexpr std::string_view kRoleNames[] = {"admin", "operator", "viewer"};
inline constexpr codec::TextNames kRole{"Role", kRoleNames};

// The account as every command answers it; verifiers, algorithms, salts and counters never
// leave the back end. `locked_until` is set exactly while a lock runs.
struct UserView {
  std::string id;
  std::string username;
  std::string display_name;
  std::optional<std::string> email;
  std::string role;
  std::string avatar_color;
  std::string created_at;
  std::optional<std::string> last_login_at;
  bool is_initial_admin = false;
  bool is_locked_out = false;
  std::optional<std::string> locked_until;
};

// The answer of a sign-in: the account, then the token of the session it opened.
struct SignedIn : UserView {
  std::string session_token;
};

// ---- Commands ---------------------------------------------------------------------------------

CommandResult<bool> has_users(AppState& state);
// Every UserView, oldest first.
CommandResult<Json> list_users(AppState& state);
CommandResult<Json> create_user(AppState& state, const CreateUserRequest& request);
CommandResult<Json> update_user(AppState& state, const std::string& user_id,
                                const UpdateUserRequest& request);
// Deletes the account and ends its sessions.
CommandResult<void> delete_user(AppState& state, const std::string& user_id);
// The account's UserView after the sign-in, followed by the key "session_token": the token of the
// session it opens (see sessions.h). forbidden for an unknown identifier or a wrong code,
// locked_out while a lock runs.
CommandResult<Json> login(AppState& state, const LoginRequest& request);
// The number of accounts inserted; 0 without change when an account already exists.
CommandResult<int64_t> import_legacy_users(AppState& state, const std::vector<LegacyUser>& users);

struct CreateUserArguments {
  CreateUserRequest payload;
};
struct UpdateUserArguments {
  std::string user_id;
  UpdateUserRequest payload;
};
struct UserArguments {
  std::string user_id;
};
struct LoginArguments {
  LoginRequest payload;
};
struct LogoutArguments {
  std::string token;
};
struct ImportUsersArguments {
  std::vector<LegacyUser> users;
};

// Handlers for the command table.
CommandResult<bool> cmd_has_users(AppState& state);
CommandResult<Json> cmd_list_users(AppState& state);
CommandResult<Json> cmd_create_user(AppState& state, const CreateUserArguments& args);
CommandResult<Json> cmd_update_user(AppState& state, const UpdateUserArguments& args);
CommandResult<void> cmd_delete_user(AppState& state, const UserArguments& args);
CommandResult<Json> cmd_login(AppState& state, const LoginArguments& args);
// Ends the session whose token is the argument "token"; null, also for an unknown token.
CommandResult<void> cmd_logout(AppState& state, const LogoutArguments& args);
CommandResult<int64_t> cmd_import_legacy_users(AppState& state, const ImportUsersArguments& args);

}  // namespace kesto

template <>
struct kesto::codec::Fields<kesto::CreateUserRequest> {
  static constexpr std::string_view name = "CreateUserRequest";
  static constexpr auto list = std::tuple{
      field("username", &CreateUserRequest::username),
      field("display_name", &CreateUserRequest::display_name),
      field("email", &CreateUserRequest::email).optional(),
      field("role", &CreateUserRequest::role).optional(),
      field("secret", &CreateUserRequest::secret),
  };
};

template <>
struct kesto::codec::Fields<kesto::UpdateUserRequest> {
  static constexpr std::string_view name = "UpdateUserRequest";
  static constexpr auto list = std::tuple{
      field("display_name", &UpdateUserRequest::display_name).optional(),
      field("email", &UpdateUserRequest::email).optional(),
      field("role", &UpdateUserRequest::role).optional(),
      field("secret", &UpdateUserRequest::secret).optional(),
  };
};

template <>
struct kesto::codec::Fields<kesto::LoginRequest> {
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto list = std::tuple{
      field("username", &LoginRequest::username),
      field("secret", &LoginRequest::secret),
  };
};

template <>
struct kesto::codec::Fields<kesto::LegacyUser> {
  static constexpr std::string_view name = "LegacyUser";
  static constexpr auto list = std::tuple{
      field("username", &LegacyUser::username),
      field("display_name", &LegacyUser::display_name),
      field("email", &LegacyUser::email).optional(),
      field("role", &LegacyUser::role).optional(),
      field("avatar_color", &LegacyUser::avatar_color).optional(),
      field("created_at", &LegacyUser::created_at).optional(),
      field("last_login_at", &LegacyUser::last_login_at).optional(),
      field("password_hash", &LegacyUser::password_hash),
      field("salt", &LegacyUser::salt),
  };
};

template <>
struct kesto::codec::Fields<kesto::UserView> {
  static constexpr std::string_view name = "UserView";
  static constexpr auto list = std::tuple{
      field("id", &UserView::id),
      field("username", &UserView::username),
      field("display_name", &UserView::display_name),
      field("email", &UserView::email),
      field("role", &UserView::role).shown_as(kesto::kRole),
      field("avatar_color", &UserView::avatar_color),
      field("created_at", &UserView::created_at),
      field("last_login_at", &UserView::last_login_at),
      field("is_initial_admin", &UserView::is_initial_admin),
      field("is_locked_out", &UserView::is_locked_out),
      field("locked_until", &UserView::locked_until),
  };
};

template <>
struct kesto::codec::Fields<kesto::SignedIn> {
  static constexpr std::string_view name = "SignedIn";
  static constexpr auto list = std::tuple_cat(
      Fields<UserView>::list, std::tuple{field("session_token", &SignedIn::session_token)});
};

template <>
struct kesto::codec::Fields<kesto::CreateUserArguments> {
  static constexpr std::string_view name = "CreateUserArguments";
  static constexpr auto list = std::tuple{
      field("payload", &CreateUserArguments::payload),
  };
};

template <>
struct kesto::codec::Fields<kesto::UpdateUserArguments> {
  static constexpr std::string_view name = "UpdateUserArguments";
  static constexpr auto list = std::tuple{
      field("userId", &UpdateUserArguments::user_id),
      field("payload", &UpdateUserArguments::payload),
  };
};

template <>
struct kesto::codec::Fields<kesto::UserArguments> {
  static constexpr std::string_view name = "UserArguments";
  static constexpr auto list = std::tuple{
      field("userId", &UserArguments::user_id),
  };
};

template <>
struct kesto::codec::Fields<kesto::LoginArguments> {
  static constexpr std::string_view name = "LoginArguments";
  static constexpr auto list = std::tuple{
      field("payload", &LoginArguments::payload),
  };
};

template <>
struct kesto::codec::Fields<kesto::LogoutArguments> {
  static constexpr std::string_view name = "LogoutArguments";
  static constexpr auto list = std::tuple{
      field("token", &LogoutArguments::token),
  };
};

template <>
struct kesto::codec::Fields<kesto::ImportUsersArguments> {
  static constexpr std::string_view name = "ImportUsersArguments";
  static constexpr auto list = std::tuple{
      field("users", &ImportUsersArguments::users),
  };
};
