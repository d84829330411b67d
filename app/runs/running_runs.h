// The registry of jobs in use: job id → what holds it, a run (with its cancellation flag and run
// id) or a change of the job being written. One entry per job, so a job is never changed while it
// runs nor run while it changes. Guarded by its own mutex, held only for a lookup or an update. A
// run is registered before its run row is written (so that two starts of one job cannot both write
// one) and its run id is filled in right after; until then the entry's run_id is 0. Everything
// but try_insert and remove sees runs only: a job being edited is not running.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kesto {

class RunningRuns {
 public:
  enum class Holder { run, edit };
  struct Entry {
    std::shared_ptr<std::atomic<bool>> cancel;
    int64_t run_id = 0;
    Holder holder = Holder::run;
  };

  // False when the job is already held, by a run or by an edit.
  bool try_insert(int64_t job_id, Entry entry);
  // Holds the job for a change of it; false when it is already held.
  bool try_hold_for_edit(int64_t job_id);
  // What holds the job, when something does.
  std::optional<Holder> holder(int64_t job_id) const;
  // Fills in the run id of the job's entry, if it still has one.
  void set_run_id(int64_t job_id, int64_t run_id);
  void remove(int64_t job_id);
  // The job's active run.
  std::optional<Entry> find(int64_t job_id) const;
  // Whether the job has an active run.
  bool contains(int64_t job_id) const;
  // The number of active runs.
  size_t size() const;
  // Raises the cancellation flag of every active run.
  void cancel_all() const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, Entry> entries_;
};

}  // namespace kesto
