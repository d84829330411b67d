// The registry of running backups: job id → cancellation flag and run id of its one active run.
// Guarded by its own mutex, held only for a lookup or an update. A job is registered before its
// run row is written (so that two starts of one job cannot both write one) and its run id is filled
// in right after; until then the entry's run_id is 0.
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
  struct Entry {
    std::shared_ptr<std::atomic<bool>> cancel;
    int64_t run_id = 0;
  };

  // False when the job already has an active run.
  bool try_insert(int64_t job_id, Entry entry);
  // Fills in the run id of the job's entry, if it still has one.
  void set_run_id(int64_t job_id, int64_t run_id);
  void remove(int64_t job_id);
  std::optional<Entry> find(int64_t job_id) const;
  bool contains(int64_t job_id) const;
  size_t size() const;
  // Raises the cancellation flag of every active run.
  void cancel_all() const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, Entry> entries_;
};

}  // namespace kesto
