#include "app/autostart/autostart.h"

#include "app/shell.h"

namespace kesto {

void apply_launch_at_login(Shell& shell, bool wanted) {
  const auto current = shell.login_entry_enabled();
  if (current == wanted) {
    return;
  }
  // When the state cannot be read, only switching on is attempted.
  if (!current && !wanted) {
    return;
  }
  if (auto done = shell.set_login_entry(wanted); !done) {
    shell.diagnostic_warning("kesto_backup_lib::app::autostart",
                             "lancement au démarrage non appliqué: " + done.error());
  }
}

bool launch_at_login_state(Shell& shell) {
  return shell.login_entry_enabled().value_or(false);
}

}  // namespace kesto
