// The statements of destinations and the reads of backup_jobs and backup_runs they need.
#include "app/destinations/destinations_store_internal.h"

#include "app/db/query.h"
#include "core/timestamp.h"

namespace kesto::destinations_store {
namespace {

// The column order is the contract with `decode_destination`, which reads by position. Names sort
// by byte value, so "A" comes before "a" and both before "b".
constexpr std::string_view kSelectDestinations =
    "SELECT id, name, path, kind, created_at, last_seen_at, volume FROM destinations ORDER BY name";
constexpr std::string_view kSelectDestination =
    "SELECT id, name, path, kind, created_at, last_seen_at, volume FROM destinations WHERE id = ?";
constexpr std::string_view kSelectNameByPath = "SELECT name FROM destinations WHERE path = ?";
constexpr std::string_view kSelectPathById = "SELECT path FROM destinations WHERE id = ?";
constexpr std::string_view kInsertDestination =
    "INSERT INTO destinations (id, name, path, kind, created_at, last_seen_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// In the CASE, `path` is still the stored value, so an unchanged path keeps its volume and a new
// one resets it to NULL, which lets `record_volume` write again. `?2` is bound once and used
// twice.
constexpr std::string_view kUpdateDestination =
    "UPDATE destinations SET name = ?1, path = ?2, kind = ?3, volume = CASE WHEN path = ?2 THEN "
    "volume ELSE NULL END WHERE id = ?4";
// The NULL test makes the first recorded volume win: a later call changes no row.
constexpr std::string_view kRecordVolume =
    "UPDATE destinations SET volume = ? WHERE id = ? AND volume IS NULL";
constexpr std::string_view kStampSeen = "UPDATE destinations SET last_seen_at = ? WHERE id = ?";
constexpr std::string_view kDeleteDestination = "DELETE FROM destinations WHERE id = ?";

// Compares exact texts: a job writing to the same folder spelled otherwise, or beneath it, isn't
// counted.
constexpr std::string_view kCountJobs =
    "SELECT COUNT(*) FROM backup_jobs WHERE destination_path = ?";
constexpr std::string_view kSelectJobDestinations = "SELECT id, destination_path FROM backup_jobs";
// The job's latest successful run: its id, end and the size of that complete copy (not the room
// taken on the disk).
constexpr std::string_view kLatestSuccess =
    "SELECT id, finished_at, bytes_total FROM backup_runs WHERE job_id = ? AND status = 'success' "
    "ORDER BY id DESC LIMIT 1";
// The literal 1 or 0 becomes `is_registered`. The LEFT JOIN keeps jobs without a recorded volume,
// and the match on `v.path` ignores a volume noted for a folder the job no longer uses. A folder
// both registered and written to by a job gives two rows, so readers must merge them.
constexpr std::string_view kSelectStorageFolders =
    "SELECT path, volume, 1 FROM destinations UNION ALL "
    "SELECT DISTINCT j.destination_path, v.volume, 0 FROM backup_jobs j LEFT JOIN job_volumes v "
    "ON v.job_id = j.id AND v.side = 'destination' AND v.path = j.destination_path";

// Each read takes the next column, so these lines must stay in the order of the SELECT. A NULL
// volume and one that can't be parsed both come out as no volume.
DestinationRow decode_destination(Row& row) {
  DestinationRow destination;
  destination.view.id = row.text();
  destination.view.name = row.text();
  destination.view.path = row.text();
  destination.view.kind = row.text();
  destination.view.created_at = row.text();
  destination.view.last_seen_at = row.optional_text();
  const auto volume = row.optional_text();
  destination.volume = volume ? VolumeId::parse(*volume) : std::nullopt;
  return destination;
}

std::string decode_text(Row& row) {
  return row.text();
}

JobDestination decode_job_destination(Row& row) {
  JobDestination job;
  job.job_id = row.i64();
  job.folder = row.text();
  return job;
}

// `finished_at` may be NULL even for a success, and such a run still counts as the latest.
LatestSuccess decode_latest_success(Row& row) {
  LatestSuccess run;
  run.run_id = row.i64();
  run.finished_at = row.optional_text();
  run.bytes_total = row.i64();
  return run;
}

StorageFolder decode_storage_folder(Row& row) {
  StorageFolder folder;
  folder.path = row.text();
  const auto volume = row.optional_text();
  folder.volume = volume ? VolumeId::parse(*volume) : std::nullopt;
  folder.is_registered = row.boolean();
  return folder;
}

}  // namespace

CommandResult<std::vector<DestinationRow>> all(const DbPool& pool) {
  return query_all(pool, kSelectDestinations, decode_destination);
}

CommandResult<std::optional<DestinationRow>> by_id(const DbPool& pool, std::string_view id) {
  return query_one(pool, kSelectDestination, decode_destination, id);
}

CommandResult<std::optional<std::string>> name_at(const DbPool& pool, std::string_view path) {
  return query_one(pool, kSelectNameByPath, decode_text, path);
}

CommandResult<std::optional<std::string>> path_of(const DbPool& pool, std::string_view id) {
  return query_one(pool, kSelectPathById, decode_text, id);
}

// COUNT gives a row even when no job matches, so the answer is then 0 rather than an empty
// optional.
CommandResult<std::optional<int64_t>> jobs_writing_at(const DbPool& pool, std::string_view path) {
  return query_one(
      pool, kCountJobs, [](Row& row) { return row.i64(); }, path);
}

// An unset kind is stored as empty text, since no default is chosen here. An empty `seen` leaves
// `last_seen_at` NULL.
CommandResult<int64_t> insert(const DbPool& pool, std::string_view id,
                              const SaveDestinationRequest& input, std::string_view now,
                              const std::optional<std::string>& seen) {
  return execute(pool, kInsertDestination, id, input.name, input.path, input.kind.value_or(""), now,
                 seen);
}

// The arguments follow the numbers ?1 to ?4, so the id comes last, unlike in the signature. The
// result is 0 when no row has this id.
CommandResult<int64_t> update(const DbPool& pool, std::string_view id,
                              const SaveDestinationRequest& input) {
  return execute(pool, kUpdateDestination, input.name, input.path, input.kind.value_or(""), id);
}

CommandResult<int64_t> record_volume(const DbPool& pool, std::string_view id,
                                     const VolumeId& volume) {
  return execute(pool, kRecordVolume, volume.text(), id);
}

// The time is taken here, at the call, and replaces any earlier one.
CommandResult<int64_t> stamp_seen(const DbPool& pool, std::string_view id) {
  return execute(pool, kStampSeen, now_timestamp(), id);
}

// The row count is dropped, so removing an unknown id succeeds as well. A caller that must tell
// the two apart has to look the id up first.
CommandResult<void> remove(const DbPool& pool, std::string_view id) {
  return execute(pool, kDeleteDestination, id).map([](int64_t) {});
}

CommandResult<std::vector<JobDestination>> job_folders(const DbPool& pool) {
  return query_all(pool, kSelectJobDestinations, decode_job_destination);
}

CommandResult<std::optional<LatestSuccess>> latest_success(const DbPool& pool, int64_t job_id) {
  return query_one(pool, kLatestSuccess, decode_latest_success, job_id);
}

CommandResult<std::vector<StorageFolder>> storage_folders(const DbPool& pool) {
  return query_all(pool, kSelectStorageFolders, decode_storage_folder);
}

}  // namespace kesto::destinations_store
