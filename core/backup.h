// The backup of one job: backup_folder() checks the two folders, walks the source through the
// filter, copies what changed into the store, builds the run's catalogue and, for a mirror,
// deletes from the store what the source no longer holds.
//
// It blocks and is meant for a worker thread. While it runs, other threads may raise the
// cancellation flag and read RunProgress and the FailureLog; nothing else is shared. Several calls
// for different jobs may run at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/engine_error.h"
#include "core/env.h"
#include "core/filter.h"
#include "core/store.h"
#include "core/timestamp.h"
#include "core/volume.h"

namespace kesto {

struct BackupRequest {
  std::filesystem::path source;       // as the job holds it
  std::filesystem::path destination;  // as the job holds it
  BackupType type = BackupType::full;
  ScanFilter filter;  // the effective filter of the job
  bool verify_after_write = false;
  bool always_rehash = false;
  // The catalogue of the base run chosen for the type; empty when there is none.
  BaseCatalog base;
  // The volumes that the job's last successful run found under its source and its destination,
  // when it ran on the same folders; a run that finds another volume there, or none, ends with
  // VolumeChanged before it touches anything.
  std::optional<VolumeId> source_volume;
  std::optional<VolumeId> destination_volume;
  // Files of the job's last successful run, whatever its type: a source that yields none now is
  // taken for an unplugged disk (SourceUnexpectedlyEmpty).
  uint64_t last_run_files = 0;
  // A mirror run that would delete more than half of the files the job holds (and at least
  // kMassDeletion) ends with MassDeletion, deleting nothing, unless this is that very count.
  std::optional<uint64_t> confirmed_deletions;
  // For a mirror run whose base was not itself a mirror run (the job's type changed): the paths,
  // sorted, that the job's other kept catalogues list and the base does not. The mirror pass
  // deletes them too when the source no longer has them: the job stored them.
  std::vector<std::string> earlier_stored;
  // Whether to look through the store for the unfinished copies that a killed run left (a mirror
  // run's pass removes them on its way in any case). A run after one that ended cleanly need not:
  // on a large store the walk costs as much as the run itself.
  bool clean_leftovers = true;
  // Whether the outcome's catalogue may hold its unchanged files as references to `base` rather
  // than copies, which halves a no-change run's memory: the caller then keeps `base`, unchanged,
  // until its last read of the catalogue.
  bool catalog_refers_to_base = false;

  // Whether the contents this run replaces or removes go into the store's version area while a
  // kept restore point lists them (versions.h). Off, the store holds only the latest copies.
  bool keep_versions = false;
  // What the store holds at each path, as the job's newest kept restore point that lists the path
  // recorded it; a content found there is kept before it is replaced or removed. Looked up in
  // `base` when base_is_newest (the base run is the newest kept point), else in `held` (the
  // newest kept point's catalogue), then for the paths these do not list through older_held.
  bool base_is_newest = false;
  BaseCatalog held;
  std::function<std::optional<BaseEntry>(std::string_view path)> older_held;

  // What the runs that ended early since the job's newest restore point placed in the store (the
  // catalogues that backup_folder() handed back through `placed`), the latest entry of each path.
  // Whatever the type, full included, a file whose entry here still matches it (as a base entry
  // does: size and times, else its digest) and whose stored copy is current is not copied again;
  // it is catalogued with that entry's digest and version. Before the restore points, it also
  // tells what the store holds at its paths; a mirror run deletes its files that the source lost.
  BaseCatalog placed;
};

// A run in which at least this many files, and more than half of those it holds, changed content
// under the same names looks like a mass overwrite (a program encrypting the folder, a sync gone
// wrong): it is told, and nothing is blocked.
inline constexpr uint64_t kMassOverwrite = 50;
inline bool is_mass_overwrite(uint64_t overwritten, uint64_t scanned) {
  return overwritten >= kMassOverwrite && overwritten > scanned / 2;
}

// The fewest deletions that a mirror run asks to be confirmed.
inline constexpr uint64_t kMassDeletion = 20;

struct RunCounters {
  uint64_t files_scanned = 0;   // accepted files whose digest was obtained
  uint64_t files_copied = 0;    // written to the store by this run
  uint64_t files_skipped = 0;   // unchanged with an intact stored copy
  uint64_t files_deleted = 0;   // removed by the mirror pass (temporary files not counted)
  uint64_t files_filtered = 0;  // refused by the filter (closed folders not counted)
  uint64_t bytes_copied = 0;
  uint64_t bytes_total = 0;  // size of every file counted in files_scanned
  bool operator==(const RunCounters&) const = default;
};

// The live counters of a run, written by the worker with plain atomic stores after every file and
// every deletion of the mirror pass; a reader on another thread may see them at any time, each on
// its own. bytes_total stays 0 until the walk of the source is over, then holds the size of
// everything it found, and at the end the run's own total.
struct RunProgress {
  std::atomic<uint64_t> files_scanned{0};
  std::atomic<uint64_t> files_copied{0};
  std::atomic<uint64_t> files_skipped{0};
  std::atomic<uint64_t> files_deleted{0};
  std::atomic<uint64_t> bytes_copied{0};
  std::atomic<uint64_t> bytes_total{0};

  // Every counter but bytes_total.
  void store(const RunCounters& counters);
};

struct BackupOutcome {
  RunCounters counters;
  Catalog catalog;  // one entry per file stored or found unchanged; the run's restore point
  Instant finished_at;
  // The volumes found under the two folders, for the next run's check.
  std::optional<VolumeId> source_volume;
  std::optional<VolumeId> destination_volume;
  // Files of the store that a mirror run left because no catalogue of the job lists them.
  uint64_t files_left = 0;
  // Files whose content changed under the same name since the newest kept restore point.
  uint64_t files_overwritten = 0;
  // Stored copies that a folder of the same name replaced, or that lay in a folder a file of the
  // same name replaced (a mirror also counts them in files_deleted).
  uint64_t files_displaced = 0;
};

// Per-file problems become lines of failures and the run goes on. A mirror run deletes from the
// store the files that the base catalogue lists and that it did not see, except the stored copies
// of source entries that exist but could not be read this time (unreadable files and folders);
// what no catalogue of the job lists, and whatever lies on another mount inside the store, stays.
// The run ends early only with an error of check_paths(), VolumeChanged, MassDeletion, Io,
// Cancelled, or SourceUnexpectedlyEmpty. Io comes when the destination cannot be created; when
// writing to it met a full, read-only, failing or vanished medium (ENOSPC, EDQUOT, EROFS, EIO,
// ENOTCONN, ENODEV, ESTALE), or flushing it failed; and when the source's disk or share is gone
// (ENOTCONN, ENODEV, ESTALE, or an input/output error on a medium that no longer answers), while an
// input/output error on one source file that its disk still serves is a failure line. Io tells its
// side (source or destination), and `disconnected` for an input/output error of a vanished medium.
// What was copied or deleted until then stays as it is, and no temporary file is left; when the
// run ends early once it has begun (any error after the checks of the two folders and their
// volumes), `placed`, when given, receives the entries of what it put in place (renamed into place,
// and read back with verify_after_write) or found current, sorted, and referring to `base` as the
// outcome's catalogue would; the store is flushed first as far as it still answers. Writes and
// deletions stay inside the store: a symbolic link found in it is never followed. Before success is
// returned, the store's file system is flushed (syncfs).
tl::expected<BackupOutcome, EngineError> backup_folder(const BackupRequest& request,
                                                       const std::atomic<bool>& cancel,
                                                       RunProgress& progress, FailureLog& failures,
                                                       Env& env = system_env(),
                                                       Catalog* placed = nullptr);

}  // namespace kesto
