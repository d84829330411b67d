#include "shell/common/login_entry.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/db/data_dir.h"
#include "shell/common/files.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// Quoting of an Exec argument by the desktop-entry rules.
std::string quote_exec_argument(const std::string& argument) {
  if (argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  // In a desktop file a backslash is itself escaped once more.
  std::string escaped;
  for (char c : quoted) {
    escaped += c;
    if (c == '\\') {
      escaped += '\\';
    }
  }
  return escaped;
}

}  // namespace

std::optional<std::string> login_entry_path() {
  const auto base = config_home();
  if (!base) {
    return std::nullopt;
  }
  return (fs::path(*base) / "autostart" / "kesto-backup.desktop").string();
}

std::string desktop_binary_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return "kesto-backup";
  }
  return (self.parent_path() / "kesto-backup").string();
}

std::optional<bool> login_entry_enabled() {
  const auto path = login_entry_path();
  if (!path) {
    return std::nullopt;
  }
  std::error_code error;
  if (!fs::exists(*path, error)) {
    if (error) {
      return std::nullopt;
    }
    return false;
  }
  std::ifstream in(*path);
  if (!in) {
    return std::nullopt;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
      return false;
    }
  }
  return true;
}

tl::expected<void, std::string> set_login_entry(bool enabled) {
  const auto path = login_entry_path();
  if (!path) {
    return tl::unexpected(std::string("no configuration folder (XDG_CONFIG_HOME and HOME unset)"));
  }
  std::error_code error;
  if (!enabled) {
    fs::remove(*path, error);
    if (error) {
      return tl::unexpected(*path + ": " + error.message());
    }
    return {};
  }
  return write_file_atomically(*path, std::string("[Desktop Entry]\n"
                                                  "Type=Application\n"
                                                  "Name=Kesto Backup\n"
                                                  "Exec=") +
                                          quote_exec_argument(desktop_binary_path()) +
                                          " --minimized\n"
                                          "Terminal=false\n"
                                          "X-GNOME-Autostart-enabled=true\n");
}

}  // namespace kesto
