/*
 * Finds the folder for the program's data and claims it for one process. The environment gives an
 * ordered list of candidates; the first that can be created and written to supplies the database
 * path, and the reasons for the refused ones are gathered into one error. Claiming that path comes
 * second, because the lock file is opened inside a folder that must already exist. It takes an
 * exclusive lock, creates the database file and narrows the modes.
 */
#include "app/db/data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesto {
namespace {

namespace fs = std::filesystem;

std::string join(const std::string& base, const std::string& tail) {
  return (fs::path(base) / tail).string();
}

// A variable set to nothing counts as unset, so an empty XDG_DATA_HOME falls back to HOME instead
// of giving a relative path.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

// Creates the folder owner-only, and its missing parents as usual; an existing folder is fine.
std::error_code create_private_folder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(fs::path(folder).parent_path(), error);
  if (error) {
    return error;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return {errno, std::generic_category()};
  }
  // mkdir also reports EEXIST when the name belongs to a plain file, so the kind is checked
  // afterwards.
  if (!fs::is_directory(folder, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  return error;
}

// What makes the folder private: the folder itself, then every file the program keeps in it.
void tighten_modes(const fs::path& folder, const fs::path& database) {
  ::chmod(folder.c_str(), 0700);
  // The empty suffix is the database itself; the others are the side files SQLite puts next to it.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::chmod((database.string() + suffix).c_str(), 0600);
  }
  std::error_code error;
  const fs::path logs = folder / "logs";
  if (!fs::is_directory(logs, error)) {
    return;
  }
  ::chmod(logs.c_str(), 0700);
  for (const auto& entry : fs::directory_iterator(logs, error)) {
    if (entry.is_regular_file(error)) {
      ::chmod(entry.path().c_str(), 0600);
    }
  }
}

// The lock files this process holds, by path; their descriptors stay open until it ends.
std::mutex held_locks_mutex;
std::map<std::string, int>& held_locks() {
  static std::map<std::string, int> locks;
  return locks;
}

tl::expected<void, std::string> lock_folder(const fs::path& folder) {
  const std::string lock = (folder / kLockFileName).string();
  std::lock_guard guard(held_locks_mutex);
  // flock belongs to the open file, not the process: a second open of the same path would be
  // refused by our own lock. A repeated claim therefore succeeds here without opening anything.
  if (held_locks().contains(lock)) {
    return {};
  }
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return tl::unexpected("verrou impossible sur " + lock + " : " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as close may overwrite errno.
    const int cause = errno;
    ::close(fd);
    if (cause == EWOULDBLOCK) {
      return tl::unexpected("le dossier de données " + folder.string() +
                            " est déjà utilisé par une autre instance de Kesto Backup");
    }
    return tl::unexpected("verrou impossible sur " + lock + " : " + std::strerror(cause));
  }
  ::fchmod(fd, 0600);
  held_locks().emplace(lock, fd);
  return {};
}

// Creates (or truncates) the probe, closes it and deletes it. An error text when it cannot be made.
std::optional<std::string> probe_writable(const std::string& folder) {
  const std::string probe = join(folder, kProbeFileName);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::string(std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// With XDG_DATA_HOME=/x and HOME=/h the order is /x with kApplicationId, /x/kesto-backup, then
// /h/.local/share/kesto-backup. With none of the three variables set the list is empty, and
// resolve_database_path returns its error.
std::vector<std::string> data_folder_candidates(const EnvLookup& env) {
  const auto xdg = non_empty(env("XDG_DATA_HOME"));
  const auto home = non_empty(env("HOME"));
  const auto appdata = non_empty(env("APPDATA"));
  std::vector<std::string> candidates;
  if (xdg) {
    candidates.push_back(join(*xdg, kApplicationId));
  } else if (home) {
    candidates.push_back(join(join(*home, ".local/share"), kApplicationId));
  }
  if (xdg) {
    candidates.push_back(join(*xdg, "kesto-backup"));
  }
  if (home) {
    candidates.push_back(join(*home, ".local/share/kesto-backup"));
  }
  if (appdata) {
    candidates.push_back(join(*appdata, "kesto-backup"));
  }
  return candidates;
}

tl::expected<std::string, std::string> resolve_database_path(const EnvLookup& env) {
  std::string failures;
  for (const auto& folder : data_folder_candidates(env)) {
    if (!failures.empty()) {
      failures += " | ";
    }
    if (const std::error_code error = create_private_folder(folder)) {
      failures += "création impossible de " + folder + " : " + error.message();
      continue;
    }
    if (auto refused = probe_writable(folder)) {
      failures += "dossier non inscriptible " + folder + " : " + *refused;
      continue;
    }
    return join(folder, kDatabaseFileName);
  }
  return tl::unexpected("aucun dossier de données inscriptible : " + failures);
}

tl::expected<std::string, std::string> resolve_database_path() {
  return resolve_database_path(process_env);
}

tl::expected<void, std::string> claim_data_folder(const std::string& database_path) {
  const fs::path database(database_path);
  const fs::path folder = database.parent_path();
  // The lock comes before any change, so a second instance leaves without touching the database or
  // its modes.
  if (auto locked = lock_folder(folder); !locked) {
    return locked;
  }
  // Created here rather than by SQLite, so that it never exists with a wider mode.
  const int fd = ::open(database.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Claim before this process opens the database: closing any descriptor of a file drops the POSIX
  // record locks the process holds on it, the kind SQLite uses on Unix.
  if (fd >= 0) {
    ::close(fd);
  }
  tighten_modes(folder, database);
  return {};
}

}  // namespace kesto
