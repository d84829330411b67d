/*
 * Claims a job by inserting its id into a map under one mutex; the claim lasts until remove erases
 * the entry. A backup run claims first, fills in its run id once its row exists, and removes the
 * entry on leaving. Lookups return copies, whose shared flag still reaches the run.
 */
#include "app/runs/running_runs.h"

#include <algorithm>

namespace kesto {

bool RunningRuns::try_insert(int64_t job_id, Entry entry) {
  std::lock_guard lock(mutex_);
  return entries_.emplace(job_id, std::move(entry)).second;
}

bool RunningRuns::try_hold_for_edit(int64_t job_id) {
  // An edit has no cancellation flag, so code that dereferences cancel must check the holder
  // first.
  return try_insert(job_id, Entry{nullptr, 0, Holder::edit});
}

std::optional<RunningRuns::Holder> RunningRuns::holder(int64_t job_id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(job_id);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second.holder;
}

void RunningRuns::set_run_id(int64_t job_id, int64_t run_id) {
  std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(job_id); found != entries_.end()) {
    found->second.run_id = run_id;
  }
}

void RunningRuns::remove(int64_t job_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(job_id);
}

std::optional<RunningRuns::Entry> RunningRuns::find(int64_t job_id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(job_id);
  if (found == entries_.end() || found->second.holder != Holder::run) {
    return std::nullopt;
  }
  return found->second;
}

bool RunningRuns::contains(int64_t job_id) const {
  // find takes the mutex itself; locking it here too would deadlock.
  return find(job_id).has_value();
}

size_t RunningRuns::size() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::ranges::count_if(
      entries_, [](const auto& entry) { return entry.second.holder == Holder::run; }));
}

void RunningRuns::cancel_all() const {
  std::lock_guard lock(mutex_);
  for (const auto& [job_id, entry] : entries_) {
    if (entry.holder == Holder::run) {
      entry.cancel->store(true);
    }
  }
}

}  // namespace kesto
