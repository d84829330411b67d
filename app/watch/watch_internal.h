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

  struct Held {
    ChangeKind first_kind;
    uint64_t last_report;
  };

  std::mutex mutex;
  // Guarded by mutex:
  std::map<std::string, Held> paths;  // at most kMaxPaths, in byte order
  ChangeCounts held_counts;           // of the paths held, each under its first kind
  ChangeCounts unheld_counts;         // of reports of paths beyond the cap, each counted
  uint64_t unheld_last_report = 0;
  bool dirty = false;

  ChangeCounts counts() const;
};

// A copy taken for one flush: the paths sorted in byte order, and the counts.
struct ChangeSnapshot {
  std::vector<std::string> paths;
  ChangeCounts counts;
};

// Counts one reported path, numbered `report` in the sequence. Below the cap a path counts once,
// under the kind of its first report; beyond it, a path not held counts at each report. Answers
// whether it was counted.
bool record_change(PendingChanges& pending, const std::string& path, ChangeKind kind,
                   uint64_t report);

// The snapshot; dirty is reset.
ChangeSnapshot take_snapshot(PendingChanges& pending);

// Forgets what was reported before `mark` (a path reported again since stays, under its first
// kind). Counts beyond the cap go all together, once the last of them came before the mark.
void clear_changes_before(PendingChanges& pending, uint64_t mark);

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
