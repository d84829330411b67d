// The account row of local_users, its view, and the statements that several account commands
// share. Each function runs on the connection it is given, so that callers may hold a
// transaction around several of them; the connection belongs to the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_error.h"
#include "app/db/db.h"
#include "app/json.h"
#include "core/timestamp.h"

namespace kesto::user_store {

inline constexpr const char* kUserGone = "Cet utilisateur n'existe plus.";

struct UserRow {
  std::string id;
  std::string username;
  std::string display_name;
  std::optional<std::string> email;
  std::string role;
  std::string avatar_color;
  std::string password_hash;
  std::string password_algo;
  std::string salt;
  std::string created_at;
  std::optional<std::string> last_login_at;
  bool is_initial_admin = false;
  int64_t failed_attempts = 0;
  std::optional<std::string> locked_until;
};

// The UserView record as seen at `now`: never the verifier, algorithm, salt or counter.
Json user_view(const UserRow& user, Instant now);

tl::unexpected<CommandError> database_error(const DbError& error);

// A random version-4 UUID in lower-case hyphenated text.
CommandResult<std::string> new_user_id();

// One account by id; not_found kUserGone when missing.
CommandResult<UserRow> load_user(Connection& connection, std::string_view id);
// The account signing in as `username`: equal to it without regard to ASCII case, or equal to
// `normalized`. Nothing when there is none.
CommandResult<std::optional<UserRow>> find_for_login(Connection& connection,
                                                     std::string_view username,
                                                     std::string_view normalized);
// Every account, oldest first.
CommandResult<std::vector<UserRow>> load_users(Connection& connection);

CommandResult<int64_t> count_users(Connection& connection);
CommandResult<int64_t> count_admins(Connection& connection);
// Whether an account's identifier equals `username` without regard to ASCII case.
CommandResult<bool> username_taken(Connection& connection, std::string_view username);

// The account's UserView, read again now.
CommandResult<Json> reread_view(const DbPool& pool, std::string_view id);

// A connection of the pool, or the database error.
CommandResult<PooledConnection> connect(const DbPool& pool);

}  // namespace kesto::user_store
