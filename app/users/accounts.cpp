// The account commands: has, list, create, update, delete. An administrator always remains: the
// check and the change that could remove the last one run in one write transaction.
#include "app/app_state.h"
#include "app/db/query.h"
#include "app/logs/logs.h"
#include "app/text.h"
#include "app/users/users.h"
#include "app/users/users_store_internal.h"

namespace kesto {
namespace {

// admin above operator above viewer; an unknown stored role ranks as a viewer.
int role_rank(std::string_view role) {
  // Only the order of the ranks matters: update_user compares the old and new ones to see whether
  // rights were lost. Admin to operator goes from 2 to 1 and ends the sessions; operator to admin
  // does not.
  return role == "admin" ? 2 : role == "operator" ? 1 : 0;
}
using users_store::UserRow;

// The placeholders are filled by position in insert_account, so a column added here needs its
// argument at the same place there. The algorithm is fixed and the salt column left empty, as for
// a new code in write_change.
constexpr std::string_view kInsertUser =
    "INSERT INTO local_users (id, username, display_name, email, role, avatar_color, "
    "password_hash, password_algo, salt, created_at, updated_at, is_initial_admin, "
    "failed_attempts) VALUES (?, ?, ?, ?, ?, ?, ?, 'argon2id', '', ?, ?, ?, 0)";

// Any successful update, even of the email alone, also clears the failed attempts and the lock.
// The username is not among the columns, so it never changes here.
constexpr std::string_view kUpdateUser =
    "UPDATE local_users SET display_name = ?, email = ?, role = ?, password_hash = ?, "
    "password_algo = ?, salt = ?, updated_at = ?, failed_attempts = 0, locked_until = NULL "
    "WHERE id = ?";

constexpr std::string_view kDeleteUser = "DELETE FROM local_users WHERE id = ?";

// The account create_user is about to insert, once checked and hashed.
struct NewAccount {
  // Left empty by check_new_account; create_user fills it in, like the verifier, before the
  // insert.
  std::string id;
  std::string username;
  std::string display_name;
  std::optional<std::string> email;
  // Kept as it was asked, since only insert_account knows whether the account is the first and so
  // whether this counts.
  std::optional<std::string> asked_role;
  std::string verifier;
};

// What insert_account decided.
struct Inserted {
  std::string role;
};

// The given text trimmed, when that leaves something.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::string trimmed = trim_unicode(*text);
  return trimmed.empty() ? std::nullopt : std::optional(std::move(trimmed));
}

// Takes a pool for the early check, or the open connection when the answer must still hold at the
// insert of the same transaction.
template <typename Db>
CommandResult<void> refuse_taken(Db& db, const std::string& username) {
  auto taken = users_store::username_taken(db, username);
  if (!taken) {
    return tl::unexpected(taken.error());
  }
  if (*taken) {
    return tl::unexpected(
        CommandError::conflict("L'identifiant « " + username + " » est déjà utilisé."));
  }
  return {};
}

// Refuses when `user` is an administrator and no other one exists.
template <typename Db>
CommandResult<void> refuse_last_admin(Db& db, const UserRow& user, const char* message) {
  if (user.role != "admin") {
    return {};
  }
  auto admins = users_store::count_admins(db);
  if (!admins) {
    return tl::unexpected(admins.error());
  }
  // The user is an administrator here and so is in the count: 1 means nobody else is, 2 means
  // another one remains.
  if (*admins <= 1) {
    return tl::unexpected(CommandError::conflict(message));
  }
  return {};
}

// The first account of the installation is its administrator, whatever was asked.
CommandResult<Inserted> insert_account(const DbPool& pool, const NewAccount& account) {
  return in_transaction(pool, [&](Connection& connection) -> CommandResult<Inserted> {
    // Checked again although check_new_account did so: another request may have taken the name
    // while the code was being hashed.
    if (auto free = refuse_taken(connection, account.username); !free) {
      return tl::unexpected(free.error());
    }
    auto existing = users_store::count_users(connection);
    if (!existing) {
      return tl::unexpected(existing.error());
    }
    // Counted in the transaction that inserts, so that two simultaneous first creations can't both
    // find an empty table.
    const bool first = *existing == 0;
    Inserted inserted{first ? "admin" : read_role(account.asked_role.value_or(""))};
    const std::string now = now_timestamp();
    // The count before the insert picks the colour: the first account gets index 0, and the
    // eighth, at index 7, starts the palette again. A single timestamp makes the creation and
    // update times equal.
    return execute(connection, kInsertUser, account.id, account.username, account.display_name,
                   account.email, inserted.role, avatar_color(*existing), account.verifier, now,
                   now, first ? 1 : 0)
        .map([&](int64_t) { return inserted; });
  });
}

// Checks what create_user can check before hashing, in the order of its rules.
CommandResult<NewAccount> check_new_account(const DbPool& pool, const CreateUserRequest& request) {
  auto username = normalize_username(request.username);
  if (!username) {
    return tl::unexpected(username.error());
  }
  if (auto code = check_code_length(request.secret); !code) {
    return tl::unexpected(code.error());
  }
  // Refuses a name already in use before the costly hash is computed; the check that decides is
  // the one in insert_account.
  if (auto free = refuse_taken(pool, *username); !free) {
    return tl::unexpected(free.error());
  }
  NewAccount account;
  account.username = *username;
  // A missing or blank display name becomes the normalized username, so the account always has
  // something to show.
  account.display_name = non_empty_trimmed(request.display_name).value_or(*username);
  account.email = non_empty_trimmed(request.email);
  account.asked_role = request.role;
  return account;
}

// The stored values after an update, before its write.
struct AccountChange {
  std::string display_name;
  std::optional<std::string> email;
  std::string role;
  std::optional<std::string> new_secret;  // trimmed; nothing keeps the stored verifier
};

// Works out every value to store without writing anything. The loaded row is returned too, because
// write_change needs its verifier, algorithm and salt when the code stays the same.
CommandResult<std::pair<UserRow, AccountChange>> check_change(const DbPool& pool,
                                                              const std::string& user_id,
                                                              const UpdateUserRequest& request) {
  auto user = users_store::load_user(pool, user_id);
  if (!user) {
    return tl::unexpected(user.error());
  }
  AccountChange change;
  // Without a role in the request the stored one is kept. An unknown role reads as viewer, and so
  // counts as a demotion in the check below.
  change.role = read_role(request.role.value_or(user->role));
  if (change.role != "admin") {
    if (auto kept = refuse_last_admin(
            pool, *user,
            "Ce compte est le seul administrateur : nommez d'abord quelqu'un d'autre.");
        !kept) {
      return tl::unexpected(kept.error());
    }
  }
  change.display_name = non_empty_trimmed(request.display_name).value_or(user->display_name);
  // A missing or blank email keeps the stored one.
  change.email = non_empty_trimmed(request.email);
  if (!change.email) {
    change.email = user->email;
  }
  // A blank code means no change, so it is not refused as too short.
  change.new_secret = non_empty_trimmed(request.secret);
  if (change.new_secret) {
    if (auto code = check_code_length(*change.new_secret); !code) {
      return tl::unexpected(code.error());
    }
  }
  return std::pair{std::move(*user), std::move(change)};
}

CommandResult<void> write_change(const DbPool& pool, const UserRow& user,
                                 const AccountChange& change,
                                 const std::optional<std::string>& verifier) {
  return in_transaction(pool, [&](Connection& connection) -> CommandResult<void> {
    // Repeats the check of check_change inside the transaction, as things may have moved during
    // the hashing. With two administrators demoted at the same time, the first write leaves one,
    // and the second then counts 1 and is refused.
    if (change.role != "admin") {
      if (auto kept = refuse_last_admin(
              connection, user,
              "Ce compte est le seul administrateur : nommez d'abord quelqu'un d'autre.");
          !kept) {
        return kept;
      }
    }
    // Verifier, algorithm and salt change together or not at all. A new code brings its own three
    // values; otherwise the stored three are written back, so a legacy verifier can still be
    // checked with its salt.
    auto changed = execute(connection, kUpdateUser, change.display_name, change.email, change.role,
                           verifier.value_or(user.password_hash),
                           verifier ? std::string("argon2id") : user.password_algo,
                           verifier ? std::string() : user.salt, now_timestamp(), user.id);
    if (!changed) {
      return tl::unexpected(changed.error());
    }
    // No row matched: the account was deleted after check_change had loaded it.
    if (*changed == 0) {
      return tl::unexpected(CommandError::not_found(users_store::kUserGone));
    }
    return {};
  });
}

// Deletes the account unless it is the last administrator; answers its display name.
CommandResult<std::string> delete_account(const DbPool& pool, const std::string& user_id) {
  return in_transaction(pool, [&](Connection& connection) -> CommandResult<std::string> {
    auto user = users_store::load_user(connection, user_id);
    if (!user) {
      return tl::unexpected(user.error());
    }
    if (auto kept = refuse_last_admin(connection, *user,
                                      "Impossible de supprimer le seul compte administrateur.");
        !kept) {
      return tl::unexpected(kept.error());
    }
    // The name is handed out for the caller's log line, since the row can no longer be read after
    // the delete.
    return execute(connection, kDeleteUser, user_id).map([&](int64_t) {
      return std::move(user->display_name);
    });
  });
}

}  // namespace

// A failed count is passed on as an error, so it can't be mistaken for an installation without
// accounts.
CommandResult<bool> has_users(AppState& state) {
  return users_store::count_users(state.db).map([](int64_t count) { return count > 0; });
}

CommandResult<Json> list_users(AppState& state) {
  return users_store::load_users(state.db).map([](const std::vector<UserRow>& users) {
    // One instant serves the whole list, so that no two accounts are judged against different
    // times.
    const Instant now = now_utc();
    std::vector<UserView> views;
    for (const auto& user : users) {
      views.push_back(users_store::user_view(user, now));
    }
    return codec::encode(views);
  });
}

// Hashing is slow by design, so it runs after the cheap checks and before the transaction opens,
// which keeps the database from waiting on it.
CommandResult<Json> create_user(AppState& state, const CreateUserRequest& request) {
  auto account = check_new_account(state.db, request);
  if (!account) {
    return tl::unexpected(account.error());
  }
  // Codes are hashed trimmed here as on a change and at a legacy upgrade, so that surrounding
  // spaces never become part of a code; sign-in also tries the text as typed.
  auto verifier = hash_secret(trim_unicode(request.secret));
  if (!verifier) {
    return tl::unexpected(verifier.error());
  }
  account->verifier = std::move(*verifier);
  auto id = users_store::new_user_id();
  if (!id) {
    return tl::unexpected(id.error());
  }
  account->id = std::move(*id);
  auto inserted = insert_account(state.db, *account);
  if (!inserted) {
    return tl::unexpected(inserted.error());
  }
  // Written only once the insert has succeeded, with the role really given: a first account asked
  // for as viewer is logged as admin.
  write_log(state.db, std::nullopt, std::nullopt, log_level::kInfo,
            "Compte « " + account->display_name + " » créé (" + inserted->role + ").");
  return users_store::reread_view(state.db, account->id);
}

CommandResult<Json> update_user(AppState& state, const std::string& user_id,
                                const UpdateUserRequest& request) {
  auto checked = check_change(state.db, user_id, request);
  if (!checked) {
    return tl::unexpected(checked.error());
  }
  const auto& [user, change] = *checked;
  // Stays empty when no new code was given, which tells write_change to keep the stored one.
  std::optional<std::string> verifier;
  if (change.new_secret) {
    auto hashed = hash_secret(*change.new_secret);
    if (!hashed) {
      return tl::unexpected(hashed.error());
    }
    verifier = std::move(*hashed);
  }
  if (auto written = write_change(state.db, user, change, verifier); !written) {
    return tl::unexpected(written.error());
  }
  // Whoever signed in with the old code, or with rights the account no longer has, signs in again.
  if (verifier || role_rank(change.role) < role_rank(user.role)) {
    // Runs after the write, so a refused or failed update signs nobody out.
    state.sessions.close_all_of(user_id);
  }
  return users_store::reread_view(state.db, user_id);
}

CommandResult<void> delete_user(AppState& state, const std::string& user_id) {
  auto display_name = delete_account(state.db, user_id);
  if (!display_name) {
    return tl::unexpected(display_name.error());
  }
  // Comes after the delete, so refusing to remove the last administrator leaves their sessions
  // open.
  state.sessions.close_all_of(user_id);
  write_log(state.db, std::nullopt, std::nullopt, log_level::kInfo,
            "Compte « " + *display_name + " » supprimé.");
  return {};
}

}  // namespace kesto
