// The session registry and the check of a caller's right.
#include "app/users/sessions.h"

#include <openssl/rand.h>

#include <array>

#include "app/app_state.h"
#include "app/users/users_store_internal.h"

namespace kesto {
namespace {

CommandError forbidden(const char* message) {
  return {"forbidden", message, std::nullopt};
}

// Each byte gives two digits, high half first and zeros kept: 0x0a becomes "0a". The length is
// thus always 64, whatever the bytes.
std::string to_hex(const std::array<unsigned char, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// The current role of the session's account; nothing when the session or its account is gone.
CommandResult<std::optional<std::string>> session_role(AppState& state, const std::string& token) {
  const auto user_id = state.sessions.account_of(token);
  if (!user_id) {
    return std::nullopt;
  }
  auto user = users_store::load_user(state.db, *user_id);
  if (user) {
    return std::optional(std::move(user->role));
  }
  // Only not_found proves the account gone. Another database error goes back to the caller and
  // leaves the sessions open, so a passing failure signs nobody out.
  if (user.error().code != "not_found") {
    return tl::unexpected(user.error());
  }
  state.sessions.close_all_of(*user_id);
  return std::nullopt;
}

CommandResult<bool> any_account(AppState& state) {
  return users_store::count_users(state.db).map([](int64_t count) { return count > 0; });
}

}  // namespace

std::mutex& SignInGate::of(const std::string& user_id) {
  const std::lock_guard lock(mutex_);
  // A new id gets an empty pointer here, filled just below. mutex_ covers this lookup only; the
  // caller locks the returned mutex afterwards, so a slow attempt on one account does not hold up
  // the others.
  auto& slot = accounts_[user_id];
  if (!slot) {
    slot = std::make_unique<std::mutex>();
  }
  return *slot;
}

bool role_allows(std::string_view role, Right right) {
  switch (right) {
    case Right::anyone:
    case Right::signed_in:
      return true;
    case Right::operate:
      return role == "admin" || role == "operator";
    case Right::administer:
      return role == "admin";
  }
  return false;
}

CommandResult<std::string> SessionRegistry::open(std::string user_id) {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes returns 1 on success. With any other result no token is made, so no session opens
  // on the zeroed buffer.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return tl::unexpected(CommandError::internal("Impossible d'ouvrir la session."));
  }
  std::string token = to_hex(bytes);
  std::lock_guard lock(mutex_);
  accounts_[token] = std::move(user_id);
  return token;
}

std::optional<std::string> SessionRegistry::account_of(std::string_view token) const {
  std::lock_guard lock(mutex_);
  // The map is keyed by std::string, hence the copy. The account id is copied out as well, since
  // another thread may erase the entry once the lock is released.
  const auto found = accounts_.find(std::string(token));
  return found == accounts_.end() ? std::nullopt : std::optional(found->second);
}

void SessionRegistry::close(std::string_view token) {
  std::lock_guard lock(mutex_);
  accounts_.erase(std::string(token));
}

void SessionRegistry::close_all_of(std::string_view user_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(accounts_, [&](const auto& session) { return session.second == user_id; });
}

CommandResult<void> authorize(AppState& state, Right right,
                              const std::optional<std::string>& token) {
  if (right == Right::anyone) {
    return {};
  }
  if (token) {
    auto role = session_role(state, *token);
    if (!role) {
      return tl::unexpected(role.error());
    }
    // A token without a live session is not refused here. It falls through to the account count,
    // so a stale token behaves just like no token.
    if (*role) {
      if (!role_allows(**role, right)) {
        return tl::unexpected(forbidden(kRoleTooLow));
      }
      return {};
    }
  }
  // If the count fails, the error is returned: an unreadable database must not pass for one
  // without accounts, which would open every command.
  auto any = any_account(state);
  if (!any) {
    return tl::unexpected(any.error());
  }
  if (*any) {
    return tl::unexpected(forbidden(kSignInNeeded));
  }
  return {};
}

}  // namespace kesto
