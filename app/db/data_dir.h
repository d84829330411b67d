// Where the database lives: the first of a fixed list of candidate folders that can be created and
// written to, and the database file inside it; and the claim a process lays on that folder at
// start-up (owner-only modes and an exclusive lock). Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kesto {

inline constexpr const char* kApplicationId = "com.lorvane.kesto-backup";
inline constexpr const char* kDatabaseFileName = "backup_app.sqlite3";
inline constexpr const char* kProbeFileName = ".write_probe";
inline constexpr const char* kLockFileName = ".kesto-backup.lock";

// Reads an environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The candidate folders in order: the per-user data folder ($XDG_DATA_HOME, else
// $HOME/.local/share) joined with the application identifier; $XDG_DATA_HOME/kesto-backup;
// $HOME/.local/share/kesto-backup; $APPDATA/kesto-backup. A candidate whose base is unset is left
// out.
std::vector<std::string> data_folder_candidates(const EnvLookup& env);

// Creates the first usable candidate (owner-only when it is new; proving it writable with a probe
// file that is then deleted) and answers the database file path in it, or the French error that
// lists each failure.
tl::expected<std::string, std::string> resolve_database_path(const EnvLookup& env);

// The same with the process environment.
tl::expected<std::string, std::string> resolve_database_path();

// Claims the folder of `database_path` for this process: makes it private to its owner (the folder
// 0700; the database, its WAL and shared-memory files, the lock file and the diagnostic logs 0600;
// a missing database is created empty so that the files SQLite adds take its mode) and takes an
// exclusive lock on its lock file, which the kernel releases when the process ends. Claiming a
// folder this process already holds succeeds. The error is a French text: another process uses
// the folder, or the lock cannot be taken.
tl::expected<void, std::string> claim_data_folder(const std::string& database_path);

// The process environment as an EnvLookup.
std::optional<std::string> process_env(const char* name);

}  // namespace kesto
