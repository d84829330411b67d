/*
 * Reads, writes and removes the autostart file, which is itself the only state: each call finds
 * its path and looks at it afresh. The Exec line ties an entry to one copy of the program. Writing
 * an entry and checking whose it is both take that line from exec_line, so the two cannot drift
 * apart.
 */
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

// The entry's Exec line, without its line end.
std::string exec_line() {
  return "Exec=" + desktop_exec_argument(desktop_binary_path()) + " --minimized";
}

}  // namespace

// Works in two passes: the first quotes and escapes for the command line, the second escapes that
// result for the file. A dollar sign becomes \$ in the first pass and \\$ in the second; a single
// backslash ends up as four.
std::string desktop_exec_argument(const std::string& argument) {
  std::string exec;
  const bool quote =
      argument.empty() || argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  if (quote) {
    exec += '"';
  }
  for (const char c : argument) {
    // These four keep a special meaning inside double quotes; the other reserved characters need
    // only the quotes.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      exec += '\\';
    }
    exec += c;
    // A field code starts with %; a literal one is doubled, quoted or not.
    if (c == '%') {
      exec += '%';
    }
  }
  if (quote) {
    exec += '"';
  }
  // The Exec value is itself a string value, whose own escapes come on top.
  std::string value;
  // Must run over the finished text, since the backslashes added above have to be doubled too.
  for (const char c : exec) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::optional<std::string> login_entry_path() {
  const auto base = config_home();
  if (!base) {
    return std::nullopt;
  }
  return (fs::path(*base) / "autostart" / "kesto-backup.desktop").string();
}

std::string desktop_binary_path() {
  std::error_code error;
  // Only the folder of the running program is used, so either shell arrives at the same desktop
  // binary.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    // Without a folder, the bare name is left to be looked up in PATH.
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
    // exists() returns false both for a missing file and for a failed check; only the error tells
    // "disabled" from "unknown".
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
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    fs::remove(*path, error);
    if (error) {
      return tl::unexpected(*path + ": " + error.message());
    }
    return {};
  }
  // The whole file is replaced, so a line such as Hidden=true in the old one goes and the entry
  // counts as enabled again.
  return write_file_atomically(*path, std::string("[Desktop Entry]\n"
                                                  "Type=Application\n"
                                                  "Name=Kesto Backup\n") +
                                          exec_line() +
                                          "\n"
                                          "Terminal=false\n"
                                          "X-GNOME-Autostart-enabled=true\n");
}

bool runs_installed() {
  std::error_code error;
  const fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
  if (error || folder.filename() != "bin") {
    return false;
  }
  // For a program in /usr/bin the prefix is /usr, and the menu entry is looked for in
  // /usr/share/applications.
  const fs::path menu_entry =
      folder.parent_path() / "share/applications" / (std::string(kApplicationId) + ".desktop");
  return fs::is_regular_file(menu_entry, error);
}

tl::expected<void, std::string> adopt_login_entry() {
  // Comparing with true leaves out both a disabled entry and one whose state is unknown, so a
  // user's choice to switch it off is kept.
  if (!runs_installed() || login_entry_enabled() != true) {
    return {};
  }
  // The path is present here: login_entry_enabled returns true only after finding one.
  std::ifstream in(*login_entry_path());
  const std::string wanted = exec_line();
  std::string line;
  while (std::getline(in, line)) {
    if (line == wanted) {
      return {};
    }
  }
  // No line matched in full, so the entry starts something else or starts it with other arguments.
  return set_login_entry(true);
}

}  // namespace kesto
