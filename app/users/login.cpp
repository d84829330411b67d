// Sign-in: the lock check, the code check against the stored verifier, the counting of failures
// with the growing lock, and the upgrade of a legacy digest to Argon2id at its first success.
#include "app/app_state.h"
#include "app/db/query.h"
#include "app/logs/logs.h"
#include "app/text.h"
#include "app/users/users.h"
#include "app/users/users_store_internal.h"

namespace kesto {
namespace {

using users_store::UserRow;

constexpr std::string_view kCountFailure =
    "UPDATE local_users SET failed_attempts = failed_attempts + 1 WHERE id = ? "
    "RETURNING failed_attempts";
constexpr std::string_view kSetLock = "UPDATE local_users SET locked_until = ? WHERE id = ?";
constexpr std::string_view kUpgradeVerifier =
    "UPDATE local_users SET password_hash = ?, password_algo = 'argon2id', salt = '', "
    "updated_at = ? WHERE id = ?";
constexpr std::string_view kRecordSuccess =
    "UPDATE local_users SET last_login_at = ?, failed_attempts = 0, locked_until = NULL "
    "WHERE id = ?";

CommandError refused() {
  return {"forbidden", "Identifiant ou code incorrect.", std::nullopt};
}

CommandError locked_out(std::chrono::nanoseconds left) {
  const int64_t seconds =
      std::max<int64_t>(std::chrono::floor<std::chrono::seconds>(left).count(), 1);
  return {"locked_out",
          "Trop de tentatives. Réessayez dans " + std::to_string(seconds) + " seconde(s).",
          std::nullopt};
}

CommandResult<std::optional<UserRow>> find_account(const DbPool& pool, std::string_view username) {
  const std::string typed = trim_unicode(username);
  return users_store::find_for_login(pool, typed, to_lower_unicode(typed));
}

// A lock stored further away than the longest one is brought back to it, so that it ends.
void shorten_lock(const DbPool& pool, const UserRow& user, Instant end) {
  if (user.stored_lock && parse_timestamp(*user.stored_lock) == end) {
    return;
  }
  (void)execute(pool, kSetLock, format_timestamp(end), user.id);
}

// The outcome of the code check; `upgrade` holds the text to hash when the account still carries
// a legacy digest.
struct CodeCheck {
  bool matched = false;
  std::optional<std::string> upgrade;
};

// Codes are hashed trimmed; the text as typed is tried as well, so that a verifier made of a code
// with surrounding spaces keeps verifying.
CodeCheck check_code(const UserRow& user, const std::string& secret) {
  const std::string trimmed = trim_unicode(secret);
  if (is_legacy_verifier(user.password_algo, user.password_hash)) {
    const bool matched = verify_legacy(secret, user.salt, user.password_hash);
    return {matched, matched ? std::optional(trimmed) : std::nullopt};
  }
  const bool matched = verify_argon2id(secret, user.password_hash) ||
                       (trimmed != secret && verify_argon2id(trimmed, user.password_hash));
  return {matched, std::nullopt};
}

// Counts the failure and sets the lock it earns, in one write transaction so that concurrent
// failures are all counted. Answers the number of consecutive failures.
CommandResult<int64_t> count_failure(const DbPool& pool, const UserRow& user) {
  return in_transaction(pool, [&](Connection& connection) -> CommandResult<int64_t> {
    auto failures = query_one(
        connection, kCountFailure, [](Row& row) { return row.i64(); }, user.id);
    if (!failures) {
      return tl::unexpected(failures.error());
    }
    if (!*failures) {
      return tl::unexpected(refused());  // deleted meanwhile
    }
    const auto lock = lock_duration(**failures);
    const auto until = lock ? std::optional(format_timestamp(now_utc() + *lock)) : std::nullopt;
    return execute(connection, kSetLock, until, user.id).map([&](int64_t) { return **failures; });
  });
}

CommandError record_failure(const DbPool& pool, const UserRow& user) {
  auto failures = count_failure(pool, user);
  if (!failures) {
    return failures.error();
  }
  if (lock_duration(*failures)) {
    write_log(pool, std::nullopt, std::nullopt, log_level::kWarning,
              "Compte « " + user.username + " » temporairement verrouillé après " +
                  std::to_string(*failures) + " tentatives.");
  }
  return refused();
}

CommandResult<void> record_success(const DbPool& pool, const UserRow& user,
                                   const std::optional<std::string>& verifier) {
  return in_transaction(pool, [&](Connection& connection) -> CommandResult<void> {
    const std::string now = now_timestamp();
    if (verifier) {
      if (auto upgraded = execute(connection, kUpgradeVerifier, *verifier, now, user.id);
          !upgraded) {
        return tl::unexpected(upgraded.error());
      }
    }
    return execute(connection, kRecordSuccess, now, user.id).map([](int64_t) {});
  });
}

// The account as it is now, read again once its attempts are serialised; nothing when it was
// deleted meanwhile.
CommandResult<std::optional<UserRow>> reload(const DbPool& pool, const std::string& id) {
  auto user = users_store::load_user(pool, id);
  if (!user) {
    if (user.error().code == "not_found") {
      return std::nullopt;
    }
    return tl::unexpected(user.error());
  }
  return std::optional(std::move(*user));
}

// The lock check, the code check and what either outcome stores; the caller holds the account's
// sign-in mutex, so the lock that a fifth failure sets applies to every later attempt.
CommandResult<void> attempt(AppState& state, const UserRow& user, const std::string& secret) {
  const Instant now = now_utc();
  if (const auto end = lock_end(user.stored_lock, now)) {
    shorten_lock(state.db, user, *end);
    return tl::unexpected(locked_out(*end - now));
  }
  const CodeCheck check = check_code(user, secret);
  if (!check.matched) {
    return tl::unexpected(record_failure(state.db, user));
  }
  std::optional<std::string> verifier;
  if (check.upgrade) {
    // A failed hash leaves the legacy digest in place; the sign-in itself goes on.
    if (auto hashed = hash_secret(*check.upgrade)) {
      verifier = std::move(*hashed);
    }
  }
  return record_success(state.db, user, verifier);
}

}  // namespace

CommandResult<Json> login(AppState& state, const LoginRequest& request) {
  auto found = find_account(state.db, request.username);
  if (!found) {
    return tl::unexpected(found.error());
  }
  if (!*found) {
    return tl::unexpected(refused());
  }
  const std::lock_guard serialised(state.sign_ins.of((*found)->id));
  auto current = reload(state.db, (*found)->id);
  if (!current) {
    return tl::unexpected(current.error());
  }
  if (!*current) {
    return tl::unexpected(refused());
  }
  const UserRow& user = **current;
  if (auto done = attempt(state, user, request.secret); !done) {
    return tl::unexpected(done.error());
  }
  auto view = users_store::reread_view(state.db, user.id);
  if (!view) {
    return view;
  }
  auto token = state.sessions.open(user.id);
  if (!token) {
    return tl::unexpected(token.error());
  }
  (*view)["session_token"] = std::move(*token);
  return view;
}

}  // namespace kesto
