// Sessions and role rights: who is calling a command, and whether their role lets them.
//
// A successful sign-in opens a session: a random token bound to the account's id, handed to the
// screens once in the sign-in answer and sent back with every command. Tokens live in this
// registry only (never in the database or a log), so every session ends with the process; a
// session also ends on sign-out and when its account is deleted. The role is read from the
// account at each check, so a changed role applies to open sessions at once.
//
// While no account exists every command is open: there is nothing to protect yet, and the first
// account is created without a session. The registry is safe from any thread: one mutex, held
// only for a lookup or an update.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/command_error.h"
#include "app/users/right.h"

namespace kesto {

struct AppState;

// Whether a stored role ("admin", "operator", "viewer") holds `right`; an unknown role holds only
// what a viewer holds.
bool role_allows(std::string_view role, Right right);

inline constexpr const char* kSignInNeeded = "Connectez-vous pour continuer.";
inline constexpr const char* kRoleTooLow = "Votre rôle ne permet pas cette action.";

class SessionRegistry {
 public:
  // Opens a session of the account; its token (64 lower-case hexadecimal characters), or internal
  // when the random generator fails.
  CommandResult<std::string> open(std::string user_id);
  // The account of a session; nothing for an unknown or closed token.
  std::optional<std::string> account_of(std::string_view token) const;
  void close(std::string_view token);
  // Ends every session of the account.
  void close_all_of(std::string_view user_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> accounts_;  // token → account id
};

// One sign-in attempt at a time per account: the lock check, the code check and the counting of a
// failure happen under the account's own mutex, so that parallel attempts cannot all pass the
// lock check before any of them is counted. Attempts on different accounts do not wait for each
// other. Safe from any thread.
class SignInGate {
 public:
  // The mutex of the account's attempts; it lives as long as the gate.
  std::mutex& of(const std::string& user_id);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> accounts_;
};

// Whether the caller holding `token` (nothing: no session) may run a command that needs `right`:
// forbidden kSignInNeeded without a valid session, forbidden kRoleTooLow when the account's role
// is too low. Reads the database unless `right` is anyone.
CommandResult<void> authorize(AppState& state, Right right,
                              const std::optional<std::string>& token);

}  // namespace kesto
