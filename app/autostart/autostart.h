// Keeps the login entry in line with the launch_at_login setting, through the shell. Best effort:
// a failure is a diagnostic warning, never an error for the caller. Safe from any thread.
#pragma once

namespace kesto {

class Shell;

void apply_launch_at_login(Shell& shell, bool wanted);

// The entry's enabled state; false when it cannot be read.
bool launch_at_login_state(Shell& shell);

}  // namespace kesto
