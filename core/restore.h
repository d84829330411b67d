// Restoring stored copies of a restore point into a folder of the user's choice.
//
// restore_entries() applies the conflict rule when a file of the same name is already there and
// copies each stored copy through a temporary file, hashing it on the way and comparing with its
// catalogued digest before the rename, so an existing file is only ever replaced by a complete,
// checked copy. Every write stays below the target folder: it is opened once, and nothing is
// written through a symbolic link found inside it. It blocks and is meant for a worker
// thread; the progress callback is called on that thread, the FailureLog and the cancellation flag
// may be shared with other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/engine_error.h"
#include "core/env.h"
#include "core/timestamp.h"

namespace kesto {

// What to do when the target file already exists.
enum class ConflictRule {
  keep_both,  // write the restored copy under a new name
  overwrite,  // replace the existing file
  skip,       // leave it, count the entry as skipped
};

// "keep_both", "overwrite", "skip", matched exactly (case included); nothing for any other text.
std::optional<ConflictRule> parse_conflict_rule(std::string_view text);
std::string_view conflict_rule_name(ConflictRule rule);

// One catalogue row to restore or verify.
// Its content is looked for at its path in the store, then in the store's version area.
struct RestoreEntry {
  std::string file_path;  // slash form, relative to the store
  uint64_t file_size = 0;
  std::string hash_blake3;  // empty: the entry has no digest
  // What the catalogue recorded of the file, which a restored file gets; nothing for entries
  // written before they were recorded: the stored copy's own are then used.
  std::optional<Instant> modified_at{};
  std::optional<uint32_t> permissions{};
};

// A folder below the target root that no restored file may land at or in (a job's store, the
// application's own data), with the reason given in each refused entry's failure line.
struct ProtectedFolder {
  std::string relative;  // slash form, below the target root
  std::string reason;
};

struct RestoreRequest {
  std::filesystem::path store_root;   // the job's destination folder
  std::filesystem::path target_root;  // created with its parents when missing
  std::vector<RestoreEntry> entries;  // restored in this order
  ConflictRule conflict = ConflictRule::keep_both;
  bool verify = true;  // compare each stored copy that has a digest before copying it
  std::vector<ProtectedFolder> protected_folders{};
  // Unique to this restore (letters and digits, a few of them): every temporary file it writes is
  // named "<name>.<part_tag>.kesto-part". Empty: one is drawn.
  std::string part_tag{};
  // Called with the whole path of each temporary file before it is created, so that a crash can
  // be cleaned up after; may be empty.
  std::function<void(const std::filesystem::path&)> before_part{};
};

// The temporary name under which a restore tagged `tag` writes `name`.
std::string restore_part_name(std::string_view name, std::string_view tag);

// A fresh tag for RestoreRequest::part_tag: 12 lower-case hexadecimal characters.
std::string new_restore_part_tag();

struct RestoreCounts {
  uint64_t files_restored = 0;
  uint64_t files_skipped = 0;    // the target existed and the rule was skip
  uint64_t files_missing = 0;    // path refused, stored copy absent, not a file or unreadable, or
                                 // replaced since by a newer content (versions not kept)
  uint64_t files_corrupted = 0;  // stored copy no longer matches its digest
  uint64_t bytes_restored = 0;
  uint64_t files_failed = 0;  // could not be written into the target (a planted link, a write
                              // error, a protected folder)
  bool operator==(const RestoreCounts&) const = default;
};

struct RestoreReport {
  RestoreCounts counts;
  Instant started_at;
  Instant finished_at;
};

// Called with the running counts after each entry, except entries refused by the path join.
using RestoreProgressSink = std::function<void(const RestoreCounts&)>;

// Failures of single entries go to failures (give it FailureLog::Wording::restore) and the restore
// goes on. Errors: SourceNotFound (the store root is not a folder), DestinationNotDirectory (the
// target root is a file), Io (the target root cannot be created; the target is full, read-only or
// failing: ENOSPC, EDQUOT, EROFS, EIO; or flushing it to its medium failed), Cancelled. The
// target's file system is flushed (syncfs) before the report is returned.
tl::expected<RestoreReport, EngineError> restore_entries(const RestoreRequest& request,
                                                         const std::atomic<bool>& cancel,
                                                         const RestoreProgressSink& on_progress,
                                                         FailureLog& failures,
                                                         Env& env = system_env());

// The name under which keep_both writes next to an existing target: "report (restauré).pdf", then
// "report (restauré 2).pdf" ... up to 1000, the first at which nothing exists; after that
// "report (restauré <seconds since 1970>).pdf", unchecked.
std::filesystem::path keep_both_path(const std::filesystem::path& target);

// True when path is folder or lies below it, comparing whole parts as written (empty and "." parts
// ignored) without touching the disk.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kesto
