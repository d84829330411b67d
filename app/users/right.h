// The rights a command may ask of its caller, from the least to the most. Which role holds which
// right is the sessions' business (sessions.h).
#pragma once

namespace kesto {

// What a command asks of its caller once an account exists.
enum class Right {
  anyone,     // no session: what the sign-in, first-account and lock screens need
  signed_in,  // any role: reading
  operate,    // administrators and operators: running and configuring backups
  administer  // administrators: accounts and settings
};

}  // namespace kesto
