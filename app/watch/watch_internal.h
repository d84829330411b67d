// What folder watching keeps for one active watch, shared by watch.cpp and its tests: the pending
// changes of the job (with their counting rules and their summary) and the registry's entry.
//
// PendingChanges is touched only under its own mutex: the functions below that take one expect the
// caller to hold it. When both are held, the registry's mutex is taken first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/watch/notifier_internal.h"
#include "core/filter.h"

namespace kesto {

inline constexpr const char* kPendingLockName = "changements en attente";

struct ChangeCounts {
  uint64_t total = 0;
  uint64_t added = 0;
  uint64_t modified = 0;
  uint64_t removed = 0;

  void count(ChangeKind kind);
  ChangeCounts& operator+=(const ChangeCounts& other);
  bool operator==(const ChangeCounts&) const = default;
};

// The changes counted for one job since its last successful run. Each report gets a number from
// the registry's sequence, so that a run can forget only what was reported before it started.
struct PendingChanges {
  static constexpr size_t kMaxPaths = 2000;
  static constexpr size_t kMaxUnheld = 1'000'000;

  struct Held {
    ChangeKind first_kind;
    uint64_t last_report;
  };

  std::mutex mutex;
  // Guarded by mutex:
  std::map<std::string, Held> paths;  // at most kMaxPaths, in byte order
  ChangeCounts held_counts;           // of the paths held, each under its first kind
  ChangeCounts unheld_counts;         // of the distinct paths beyond the cap
  // The hashes of the paths beyond the cap, so that each counts once; beyond kMaxUnheld of them,
  // a path not known counts at each report.
  std::unordered_set<uint64_t> unheld;
  uint64_t unheld_last_report = 0;
  bool dirty = false;
  // Why some folders of the source go unwatched, for as long as the watch lives; a run does not
  // clear it, since changes there would still be missed.
  std::optional<std::string> incomplete;

  ChangeCounts counts() const;
};

// A copy taken for one flush: the paths sorted in byte order, and the counts.
struct ChangeSnapshot {
  std::vector<std::string> paths;
  ChangeCounts counts;
};

// Counts one reported path, numbered `report` in the sequence. A path counts once, under the kind
// of its first report; beyond the cap its text is not held, only its hash. Answers whether it was
// counted.
bool record_change(PendingChanges& pending, const std::string& path, ChangeKind kind,
                   uint64_t report);

// The snapshot; dirty is reset.
ChangeSnapshot take_snapshot(PendingChanges& pending);

// Forgets what was reported before `mark` (a path reported again since stays, under its first
// kind), except the paths in `kept`. Counts beyond the cap go all together, once the last of them
// came before the mark.
void clear_changes_before(PendingChanges& pending, uint64_t mark,
                          const std::vector<std::string>& kept = {});

// "3 fichier(s) concerné(s) : 2 ajouté(s), 1 supprimé(s)", or "1 changement(s) détecté(s)" when
// no report had a known kind.
std::string change_summary(const ChangeCounts& counts);

// A path as text: invalid UTF-8 sequences become U+FFFD.
std::string path_text(std::string_view path);

// The registry's entry for one job: the notifier and the job's pending changes, with what the
// watch was armed with.
struct FolderWatcher {
  uint64_t serial = 0;  // tells apart successive watches of one job
  std::string source_path;
  std::optional<ScanFilter> own_filter;
  std::shared_ptr<PendingChanges> pending;
  std::unique_ptr<ChangeNotifier> notifier;  // last: it goes first, with its reader thread
};

}  // namespace kesto
