// Folder watching: a watched job's source folder is followed by a change notifier, and every change
// there that the job's filter would take is remembered as pending until a run of the job succeeds.
// Watching never starts a run and never copies anything. The screens learn of changes through the
// watch-changed event (at most one per watch every 800 ms) and through WatchStatus.
//
// Watchers live in AppState's WatchRegistry and die with the process; the stored flag watch_enabled
// re-arms them at start-up (restore_watches). A watcher keeps the filter it was armed with. A watch
// whose folder disappears ends by itself, with a warning in the backup log.
//
// Everything here is safe from any thread. Locks: the registry's, then a watcher's pending changes;
// neither is held across a statement, an event or a watcher's stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/jobs/jobs.h"
#include "app/json.h"

namespace kesto {

struct AppState;

inline constexpr const char* kWatchLockName = "surveillance";

struct WatchStatus {
  int64_t job_id = 0;
  bool running = false;  // the registry holds a watcher for the job
  uint64_t pending_files = 0;
  // Why the watch cannot see every folder of the source (French), while that lasts.
  std::optional<std::string> incomplete;

  // A watch that cannot see everything never tells that nothing changed.
  bool needs_backup() const { return running && (pending_files > 0 || incomplete.has_value()); }
};

// WatchStatus as the screens receive it: incomplete is a boolean, incomplete_reason the French
// reason or null.
struct WatchStatusView {
  int64_t job_id = 0;
  bool running = false;
  bool needs_backup = false;
  uint64_t pending_files = 0;
  bool incomplete = false;
  std::optional<std::string> incomplete_reason;
};

WatchStatusView watch_status_view(const WatchStatus& status);

// The watch-changed event: the changes counted so far, the paths of this report and its summary.
struct WatchChanged {
  int64_t job_id = 0;
  uint64_t pending_files = 0;
  std::vector<std::string> paths;
  std::string summary;
};

// The registry holds a watcher for the job; a registry whose lock cannot be taken counts as not.
bool is_watching(const AppState& state, int64_t job_id);

// The number of changes counted for the job since its last successful run; 0 when it is not
// watched.
uint64_t pending_count(const AppState& state, int64_t job_id);

// Why the job's watch cannot see every folder of its source (French), or nothing.
std::optional<std::string> watch_incomplete(const AppState& state, int64_t job_id);

// A point in the sequence of reported changes. A run takes it when it starts and hands it to
// clear_pending_changes when it succeeds.
uint64_t change_mark(const AppState& state);

// Forgets the job's changes reported before `mark`, except those of the full paths in `kept` (the
// files the run could not save); what came later (a file saved while the run was under way) stays
// pending. A job without a watcher is left alone. Never fails.
void clear_pending_changes(AppState& state, int64_t job_id, uint64_t mark,
                           const std::vector<std::string>& kept = {});

// Removes the job's watcher, if any, which stops it.
CommandResult<void> remove_watch(AppState& state, int64_t job_id);

// Watches the job's source with its effective filter (its own, else the general one), sets
// watch_enabled and logs it. A job already watched answers its status and nothing changes.
CommandResult<WatchStatus> start_watch_job(AppState& state, int64_t job_id);
// Stops the job's watcher if it has one, and clears watch_enabled whether or not it had.
CommandResult<WatchStatus> stop_watch_job(AppState& state, int64_t job_id);
// Without reading the database: an unknown job is simply not watched.
CommandResult<WatchStatus> watch_status(const AppState& state, int64_t job_id);
// Every job, highest id first.
CommandResult<std::vector<WatchStatus>> watch_status_all(const AppState& state);

// After a job was saved: when it is watched and its source or its own filter changed, watches it
// again with the new ones (its pending changes start empty). A failure ends the watch, with a
// warning in the backup log; watch_enabled is left as saved.
void rearm_watch(AppState& state, int64_t job_id);

// After a job was created or saved: its watch follows its watch_enabled at once. Switched on, it
// starts (a failure is a warning in the backup log; the flag stays as saved, so the next start
// tries again); switched off, it stops; kept on, rearm_watch().
void apply_watch_setting(AppState& state, int64_t job_id);

// At start-up: watches again every job whose watch_enabled is set, highest id first; a job that
// cannot be watched gets a warning in the backup log and keeps its flag.
void restore_watches(AppState& state);

CommandResult<WatchStatusView> cmd_start_watch_job(AppState& state, const JobArguments& args);
CommandResult<WatchStatusView> cmd_stop_watch_job(AppState& state, const JobArguments& args);
CommandResult<WatchStatusView> cmd_watch_status(AppState& state, const JobArguments& args);
CommandResult<std::vector<WatchStatusView>> cmd_watch_status_all(AppState& state);

}  // namespace kesto

template <>
struct kesto::codec::Fields<kesto::WatchStatusView> {
  static constexpr std::string_view name = "WatchStatus";
  static constexpr auto list = std::tuple{
      field("job_id", &WatchStatusView::job_id),
      field("running", &WatchStatusView::running),
      field("needs_backup", &WatchStatusView::needs_backup),
      field("pending_files", &WatchStatusView::pending_files),
      field("incomplete", &WatchStatusView::incomplete),
      field("incomplete_reason", &WatchStatusView::incomplete_reason),
  };
};

template <>
struct kesto::codec::Fields<kesto::WatchChanged> {
  static constexpr std::string_view name = "WatchChanged";
  static constexpr auto list = std::tuple{
      field("job_id", &WatchChanged::job_id),
      field("pending_files", &WatchChanged::pending_files),
      field("paths", &WatchChanged::paths),
      field("summary", &WatchChanged::summary),
  };
};
