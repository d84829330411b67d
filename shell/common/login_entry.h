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

// Enabled when the file exists and does not say Hidden=true or X-GNOME-Autostart-enabled=false;
// nothing when it cannot be read.
std::optional<bool> login_entry_enabled();

// Writes the entry (atomically, through a temporary file) or removes it.
tl::expected<void, std::string> set_login_entry(bool enabled);

}  // namespace kesto
