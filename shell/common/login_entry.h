// The login entry on Linux: an XDG autostart file, $XDG_CONFIG_HOME/autostart/kesto-backup.desktop
// (else ~/.config/...), whose Exec line starts the desktop binary with --minimized. Shared by both
// shells. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace kesto {

// The autostart file's path; nothing when neither XDG_CONFIG_HOME nor HOME is set.
std::optional<std::string> login_entry_path();

// The absolute path of the desktop binary `kesto-backup`, beside the running executable.
std::string desktop_binary_path();

// `argument` as one argument of an Exec line: quoted when it holds a reserved character, with
// a literal % doubled, then escaped as the desktop-entry string value it becomes part of.
std::string desktop_exec_argument(const std::string& argument);

// Enabled when the file exists and does not say Hidden=true or X-GNOME-Autostart-enabled=false;
// nothing when it cannot be read.
std::optional<bool> login_entry_enabled();

// Writes the entry (atomically, through a temporary file) or removes it.
tl::expected<void, std::string> set_login_entry(bool enabled);

// True when the running program is an installed copy: it sits in the bin folder of a prefix whose
// share/applications holds the application's menu entry.
bool runs_installed();

// For the installed program at start-up: an enabled entry that starts another copy of the program
// (one in a build folder, say) is written again to start this one. Nothing changes when the
// program runs from its build folder, or when the entry is disabled or already starts it.
tl::expected<void, std::string> adopt_login_entry();

}  // namespace kesto
