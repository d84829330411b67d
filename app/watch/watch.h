// Folder watching as the rest of the back end sees it: whether a job is watched, forgetting a job's
// pending changes after a successful run, and stopping a deleted job's watcher. Safe from any
// thread; each function takes the registry's lock only for its lookup or removal.
//
// Watchers do not collect pending changes yet, so clearing them has nothing to do.
#pragma once

#include <cstdint>
#include <mutex>
#include <system_error>

#include "app/app_state.h"
#include "app/command_error.h"
#include "app/commands/args.h"
#include "app/json.h"

namespace kesto {

inline constexpr const char* kWatchLockName = "surveillance";

// The registry holds a watcher for the job; a registry whose lock cannot be taken counts as not.
inline bool is_watching(const AppState& state, int64_t job_id) {
  try {
    std::lock_guard lock(state.watches.mutex);
    return state.watches.watchers.contains(job_id);
  } catch (const std::system_error&) {
    return false;
  }
}

// Forgets the changes collected for the job since its last successful run; a job without a
// watcher is left alone. Never fails.
inline void clear_pending_changes(AppState& /*state*/, int64_t /*job_id*/) {}

// The number of changes counted for the job since its last successful run; 0 when it is not
// watched.
inline uint64_t pending_count(const AppState& /*state*/, int64_t /*job_id*/) {
  return 0;
}

// Removes the job's watcher, if any, which stops it.
inline CommandResult<void> remove_watch(AppState& state, int64_t job_id) {
  try {
    std::lock_guard lock(state.watches.mutex);
    state.watches.watchers.erase(job_id);
    return {};
  } catch (const std::system_error&) {
    return tl::unexpected(CommandError::unusable_lock(kWatchLockName));
  }
}

CommandResult<Json> cmd_start_watch_job(AppState& state, const Args& args);
CommandResult<Json> cmd_stop_watch_job(AppState& state, const Args& args);
CommandResult<Json> cmd_watch_status(AppState& state, const Args& args);
CommandResult<Json> cmd_watch_status_all(AppState& state, const Args& args);

}  // namespace kesto
