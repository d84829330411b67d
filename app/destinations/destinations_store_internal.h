// The statements of destinations, and the reads of backup_jobs and backup_runs that the
// destination figures need. Each takes its own pooled connection; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_error.h"
#include "app/db/db.h"
#include "app/destinations/destinations.h"

namespace kesto::destinations_store {

struct DestinationRow {
  DestinationView view;            // its stored keys; the inspection and figures come later
  std::optional<VolumeId> volume;  // the volume the folder was first found on
};

// A job and the folder it writes into.
struct JobDestination {
  int64_t job_id = 0;
  std::string folder;
};

// A job's latest successful run.
struct LatestSuccess {
  int64_t run_id = 0;
  std::optional<std::string> finished_at;
  int64_t bytes_total = 0;
};

// A folder the storage figures cover.
struct StorageFolder {
  std::string path;
  std::optional<VolumeId> volume;
  bool is_registered = false;
};

CommandResult<std::vector<DestinationRow>> all(const DbPool& pool);
CommandResult<std::optional<DestinationRow>> by_id(const DbPool& pool, std::string_view id);
// The name of the destination registered at exactly this path.
CommandResult<std::optional<std::string>> name_at(const DbPool& pool, std::string_view path);
CommandResult<std::optional<std::string>> path_of(const DbPool& pool, std::string_view id);
// The number of jobs whose destination is exactly this path.
CommandResult<std::optional<int64_t>> jobs_writing_at(const DbPool& pool, std::string_view path);
// `seen`: the moment the folder was found, when it was.
CommandResult<int64_t> insert(const DbPool& pool, std::string_view id,
                              const SaveDestinationRequest& input, std::string_view now,
                              const std::optional<std::string>& seen);
// A destination moved to another folder learns that folder's volume anew. The rows changed.
CommandResult<int64_t> update(const DbPool& pool, std::string_view id,
                              const SaveDestinationRequest& input);
// The volume the folder was first found on; kept once recorded.
CommandResult<int64_t> record_volume(const DbPool& pool, std::string_view id,
                                     const VolumeId& volume);
CommandResult<int64_t> stamp_seen(const DbPool& pool, std::string_view id);
CommandResult<void> remove(const DbPool& pool, std::string_view id);
// Every job with the folder it writes into.
CommandResult<std::vector<JobDestination>> job_folders(const DbPool& pool);
CommandResult<std::optional<LatestSuccess>> latest_success(const DbPool& pool, int64_t job_id);
// Every folder the storage figures cover, with the volume it was last found on: registered
// destinations first, then the jobs' destination folders.
CommandResult<std::vector<StorageFolder>> storage_folders(const DbPool& pool);

}  // namespace kesto::destinations_store
