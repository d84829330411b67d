// The account row, its view and the shared statements of local_users.
#include <openssl/rand.h>

#include <array>
#include <cstdio>

#include "app/users/user_store_internal.h"
#include "app/users/users.h"

namespace kesto::user_store {
namespace {

// decode_user reads these columns by position, 0 for id up to 13 for locked_until. A column added
// or moved here must be added or moved there too.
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

// rowid settles ties between accounts with the same created_at, so the order of the list is
// stable.
const std::string kSelectAll =
    "SELECT " + std::string(kUserColumns) + " FROM local_users ORDER BY created_at, rowid";

constexpr std::string_view kCountUsers = "SELECT count(*) FROM local_users";
constexpr std::string_view kCountAdmins = "SELECT count(*) FROM local_users WHERE role = 'admin'";
constexpr std::string_view kUsernameTaken =
    "SELECT EXISTS (SELECT 1 FROM local_users WHERE username = ? COLLATE NOCASE)";

// The indexes follow kUserColumns. Email, last_login_at and locked_until may be NULL and are read
// as optionals, which keeps NULL apart from an empty text.
UserRow decode_user(const Statement& row) {
  UserRow user;
  user.id = row.column_text(0);
  user.username = row.column_text(1);
  user.display_name = row.column_text(2);
  user.email = row.column_optional_text(3);
  user.role = row.column_text(4);
  user.avatar_color = row.column_text(5);
  user.password_hash = row.column_text(6);
  user.password_algo = row.column_text(7);
  user.salt = row.column_text(8);
  user.created_at = row.column_text(9);
  user.last_login_at = row.column_optional_text(10);
  user.is_initial_admin = row.column_int64(11) != 0;
  user.failed_attempts = row.column_int64(12);
  user.locked_until = row.column_optional_text(13);
  return user;
}

// Runs `sql` with `bind` and collects every row through `decode`.
template <typename T, typename Bind, typename Decode>
CommandResult<std::vector<T>> select_rows(Connection& connection, std::string_view sql, Bind bind,
                                          Decode decode) {
  auto select = connection.prepare(sql);
  if (!select) {
    return database_error(select.error());
  }
  // Parameters are bound once, before the first step; the callers number them from 1.
  bind(*select);
  std::vector<T> rows;
  for (;;) {
    auto row = select->step();
    if (!row) {
      return database_error(row.error());
    }
    // A step that succeeds without a row marks the end, so a query that matches nothing gives an
    // empty vector and not an error. If a later step fails, the rows gathered so far are dropped
    // with the error.
    if (!*row) {
      return rows;
    }
    rows.push_back(decode(*select));
  }
}

template <typename Bind>
CommandResult<std::optional<UserRow>> select_user(Connection& connection, std::string_view sql,
                                                  Bind bind) {
  auto rows = select_rows<UserRow>(connection, sql, bind, decode_user);
  if (!rows) {
    return tl::unexpected(rows.error());
  }
  // Only the first row is kept; more than one cannot come from the login query, which has LIMIT 1.
  return rows->empty() ? std::nullopt : std::optional(std::move(rows->front()));
}

CommandResult<int64_t> count(Connection& connection, std::string_view sql) {
  auto rows = select_rows<int64_t>(
      connection, sql, [](Statement&) {}, [](const Statement& row) { return row.column_int64(0); });
  if (!rows) {
    return tl::unexpected(rows.error());
  }
  return rows->empty() ? 0 : rows->front();
}

}  // namespace

Json user_view(const UserRow& user, Instant now) {
  // Both lock fields come from this one result, so they cannot contradict each other. When
  // lock_end gives nothing, the view shows false and null even if the row still holds a
  // locked_until text.
  const auto lock = lock_end(user.locked_until, now);
  Json view = Json::object();
  view["id"] = user.id;
  view["username"] = user.username;
  view["display_name"] = user.display_name;
  // A missing email is shown as null, so the key is present in every view.
  view["email"] = user.email ? Json(*user.email) : Json();
  view["role"] = user.role;
  view["avatar_color"] = user.avatar_color;
  view["created_at"] = user.created_at;
  view["last_login_at"] = user.last_login_at ? Json(*user.last_login_at) : Json();
  view["is_initial_admin"] = user.is_initial_admin;
  view["is_locked_out"] = lock.has_value();
  view["locked_until"] = lock ? Json(format_timestamp(*lock)) : Json();
  return view;
}

// Returns the bare unexpected, which converts to a CommandResult of any value type; that lets the
// template above and connect share it.
tl::unexpected<CommandError> database_error(const DbError& error) {
  return tl::unexpected(CommandError::database(error));
}

CommandResult<std::string> new_user_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return tl::unexpected(CommandError::internal("Impossible de créer l'identifiant du compte."));
  }
  // Sets the version and variant bits of the UUID and keeps the other random bits. For example
  // 0xff becomes 0x4f here, and 0xbf in byte 8, whose first digit is thus 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    // Two digits and the terminating zero that snprintf writes.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

CommandResult<UserRow> load_user(Connection& connection, std::string_view id) {
  auto user = select_user(connection, kSelectById, [&](Statement& select) { select.bind(1, id); });
  if (!user) {
    return tl::unexpected(user.error());
  }
  // select_user treats a missing row as a success without a value; here it becomes an error,
  // because the caller named a particular account.
  if (!*user) {
    return tl::unexpected(CommandError::not_found(kUserGone));
  }
  return std::move(**user);
}

CommandResult<std::optional<UserRow>> find_for_login(Connection& connection,
                                                     std::string_view username,
                                                     std::string_view normalized) {
  // In the query, username = ?2 is 1 or 0, so the descending order puts the exact match first and
  // LIMIT 1 drops the other. NOCASE folds only A to Z: "ZOÉ" does not match a stored "zoé" through
  // ?1, so such a name depends on normalized.
  return select_user(connection, kSelectForLogin,
                     [&](Statement& select) { select.bind(1, username).bind(2, normalized); });
}

CommandResult<std::vector<UserRow>> load_users(Connection& connection) {
  return select_rows<UserRow>(
      connection, kSelectAll, [](Statement&) {}, decode_user);
}

CommandResult<int64_t> count_users(Connection& connection) {
  return count(connection, kCountUsers);
}

CommandResult<int64_t> count_admins(Connection& connection) {
  return count(connection, kCountAdmins);
}

CommandResult<bool> username_taken(Connection& connection, std::string_view username) {
  // EXISTS yields one row holding 0 or 1, whether or not an account matches, so the answer is in
  // the value and not in the presence of a row.
  auto rows = select_rows<bool>(
      connection, kUsernameTaken, [&](Statement& select) { select.bind(1, username); },
      [](const Statement& row) { return row.column_int64(0) != 0; });
  if (!rows) {
    return tl::unexpected(rows.error());
  }
  return !rows->empty() && rows->front();
}

CommandResult<Json> reread_view(const DbPool& pool, std::string_view id) {
  // Unlike the functions above, this takes its own connection from the pool and does not run on
  // one the caller holds. It goes back when the function returns.
  auto connection = connect(pool);
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  // The clock is read after the row is loaded, so the lock state is that of the moment the view is
  // built. A missing account passes through as load_user's not_found.
  return load_user(**connection, id).map([](const UserRow& user) {
    return user_view(user, now_utc());
  });
}

CommandResult<PooledConnection> connect(const DbPool& pool) {
  auto connection = pool.acquire();
  if (!connection) {
    return database_error(connection.error());
  }
  // The connection sits inside the local result, so it has to be moved out explicitly to hand it
  // over to the caller.
  return std::move(*connection);
}

}  // namespace kesto::user_store
