// The account row, its view and the shared statements of local_users.
#include <openssl/rand.h>

#include <array>
#include <cstdio>

#include "app/db/query.h"
#include "app/users/users_store_internal.h"

namespace kesto::users_store {
namespace {

// The order is shared with decode_user, which takes the columns one after the other: a column
// added, removed or moved here must change there at the same place, or the later fields receive
// the wrong values.
constexpr std::string_view kUserColumns =
    "id, username, display_name, email, role, avatar_color, password_hash, password_algo, salt, "
    "created_at, last_login_at, is_initial_admin, failed_attempts, locked_until";

const std::string kSelectById =
    "SELECT " + std::string(kUserColumns) + " FROM local_users WHERE id = ?";

// An exact match of the normalised identifier wins over an ASCII-case-insensitive one.
const std::string kSelectForLogin = "SELECT " + std::string(kUserColumns) +
                                    " FROM local_users "
                                    "WHERE username = ?1 COLLATE NOCASE OR username = ?2 "
                                    "ORDER BY username = ?2 DESC LIMIT 1";

// created_at is compared as text, so the order by age relies on timestamps written in one format;
// rowid settles equal ones by insertion.
const std::string kSelectAll =
    "SELECT " + std::string(kUserColumns) + " FROM local_users ORDER BY created_at, rowid";

constexpr std::string_view kCountUsers = "SELECT count(*) FROM local_users";
constexpr std::string_view kCountAdmins = "SELECT count(*) FROM local_users WHERE role = 'admin'";
// EXISTS yields one row holding 0 or 1, which lets count() read it like the real counts. NOCASE
// folds ASCII letters alone: "Anna" equals "anna", but "É" differs from "é".
constexpr std::string_view kUsernameTaken =
    "SELECT EXISTS (SELECT 1 FROM local_users WHERE username = ? COLLATE NOCASE)";

UserRow decode_user(Row& row) {
  UserRow user;
  user.id = row.text();
  user.username = row.text();
  user.display_name = row.text();
  user.email = row.optional_text();
  user.role = row.text();
  user.avatar_color = row.text();
  user.password_hash = row.text();
  user.password_algo = row.text();
  user.salt = row.text();
  user.created_at = row.text();
  user.last_login_at = row.optional_text();
  user.is_initial_admin = row.boolean();
  user.failed_attempts = row.i64();
  // The raw column goes to stored_lock, not to the view's locked_until, which stays empty until
  // user_view has compared the lock with the clock.
  user.stored_lock = row.optional_text();
  return user;
}

int64_t decode_count(Row& row) {
  return row.i64();
}

template <typename Db>
CommandResult<UserRow> load_from(Db& db, std::string_view id) {
  return query_one(db, kSelectById, decode_user, id)
      .and_then([](std::optional<UserRow> user) -> CommandResult<UserRow> {
        if (!user) {
          return tl::unexpected(CommandError::not_found(kUserGone));
        }
        // `user` is the lambda's own parameter, so the row can be moved out instead of copied.
        return std::move(*user);
      });
}

template <typename Db>
CommandResult<int64_t> count(Db& db, std::string_view sql, const auto&... values) {
  // A statement that yields no row counts as 0; a database error passes through map untouched.
  return query_one(db, sql, decode_count, values...).map([](std::optional<int64_t> found) {
    return found.value_or(0);
  });
}

}  // namespace

UserView user_view(const UserRow& user, Instant now) {
  // Copying into the base type slices the row: the verifier, algorithm, salt, counter and stored
  // lock stay behind.
  UserView view = user;
  const auto lock = lock_end(user.stored_lock, now);
  view.is_locked_out = lock.has_value();
  view.locked_until = lock ? std::optional(format_timestamp(*lock)) : std::nullopt;
  return view;
}

CommandResult<std::string> new_user_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return tl::unexpected(CommandError::internal("Impossible de créer l'identifiant du compte."));
  }
  // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xab gives
  // 0x0b | 0x40 = 0x4b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The two top bits of byte 8 become 10, so its first digit is 8, 9, a or b: 0xff gives 0x3f |
  // 0x80 = 0xbf.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    // Two digits and the terminating null.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

CommandResult<UserRow> load_user(Connection& connection, std::string_view id) {
  return load_from(connection, id);
}

CommandResult<UserRow> load_user(const DbPool& pool, std::string_view id) {
  return load_from(pool, id);
}

CommandResult<std::optional<UserRow>> find_for_login(const DbPool& pool, std::string_view username,
                                                     std::string_view normalized) {
  // The order matters: ?1 is the identifier matched without ASCII case, ?2 the normalised one,
  // which also decides the sort.
  return query_one(pool, kSelectForLogin, decode_user, username, normalized);
}

CommandResult<std::vector<UserRow>> load_users(const DbPool& pool) {
  return query_all(pool, kSelectAll, decode_user);
}

CommandResult<int64_t> count_users(Connection& connection) {
  return count(connection, kCountUsers);
}

CommandResult<int64_t> count_users(const DbPool& pool) {
  return count(pool, kCountUsers);
}

CommandResult<int64_t> count_admins(Connection& connection) {
  return count(connection, kCountAdmins);
}

CommandResult<int64_t> count_admins(const DbPool& pool) {
  return count(pool, kCountAdmins);
}

CommandResult<bool> username_taken(Connection& connection, std::string_view username) {
  return count(connection, kUsernameTaken, username).map([](int64_t found) { return found != 0; });
}

CommandResult<bool> username_taken(const DbPool& pool, std::string_view username) {
  return count(pool, kUsernameTaken, username).map([](int64_t found) { return found != 0; });
}

CommandResult<Json> reread_view(const DbPool& pool, std::string_view id) {
  // The clock is read after the row, so a lock that ran out meanwhile is shown as ended.
  return load_user(pool, id).map(
      [](const UserRow& user) { return codec::encode(user_view(user, now_utc())); });
}

}  // namespace kesto::users_store
