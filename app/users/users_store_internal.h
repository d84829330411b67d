// The account row of local_users and the statements that several account commands share. Each
// reading function comes in two forms: on a connection, for a caller holding a transaction around
// several of them (the connection belongs to the calling thread), and on the pool, which takes a
// pooled connection for the one statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_error.h"
#include "app/db/db.h"
#include "app/users/users.h"
#include "core/timestamp.h"

namespace kesto::users_store {

inline constexpr const char* kUserGone = "Cet utilisateur n'existe plus.";

// The row: the view's stored keys and what never leaves the back end. The view's lock keys are
// worked out from the stored lock at a given time (user_view), never read.
struct UserRow : UserView {
  std::string password_hash;
  std::string password_algo;
  std::string salt;
  int64_t failed_attempts = 0;
  std::optional<std::string> stored_lock;  // the locked_until column
};

// The account as seen at `now`: never the verifier, algorithm, salt or counter.
UserView user_view(const UserRow& user, Instant now);

// A random version-4 UUID in lower-case hyphenated text.
CommandResult<std::string> new_user_id();

// One account by id; not_found kUserGone when missing.
CommandResult<UserRow> load_user(Connection& connection, std::string_view id);
CommandResult<UserRow> load_user(const DbPool& pool, std::string_view id);
// The account signing in as `username`: equal to it without regard to ASCII case, or equal to
// `normalized`. Nothing when there is none.
CommandResult<std::optional<UserRow>> find_for_login(const DbPool& pool, std::string_view username,
                                                     std::string_view normalized);
// Every account, oldest first.
CommandResult<std::vector<UserRow>> load_users(const DbPool& pool);

CommandResult<int64_t> count_users(Connection& connection);
CommandResult<int64_t> count_users(const DbPool& pool);
CommandResult<int64_t> count_admins(Connection& connection);
CommandResult<int64_t> count_admins(const DbPool& pool);
// Whether an account's identifier equals `username` without regard to ASCII case.
CommandResult<bool> username_taken(Connection& connection, std::string_view username);
CommandResult<bool> username_taken(const DbPool& pool, std::string_view username);

// The account's UserView, read again now.
CommandResult<Json> reread_view(const DbPool& pool, std::string_view id);

}  // namespace kesto::users_store
