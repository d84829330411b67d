/*
 * Stores one volume record per job and side, and reads it back only for the folder it was taken
 * for. A successful run writes through record_side, which replaces the side's previous record;
 * following a disk rewrites just the folder, the mount point and the time of the move. Reads turn
 * database errors into "nothing known", and writes ignore them, so callers have no failure to
 * handle.
 */
#include "app/runs/job_volumes.h"

#include "app/db/query.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

constexpr std::string_view kSelectVolume =
    "SELECT volume, mount_point, label FROM job_volumes WHERE job_id = ? AND side = ? AND "
    "path = ?";
// The conflict branch leaves moved_at as it is, so the latest move can still be told after later
// successful runs.
constexpr std::string_view kUpsertVolume =
    "INSERT INTO job_volumes (job_id, side, path, volume, recorded_at, mount_point, label) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (job_id, side) DO UPDATE SET path = excluded.path, volume = excluded.volume, "
    "recorded_at = excluded.recorded_at, mount_point = excluded.mount_point, "
    "label = excluded.label";
constexpr std::string_view kRecordMove =
    "UPDATE job_volumes SET path = ?, mount_point = ?, moved_at = ? WHERE job_id = ? AND side = ?";
// Sorts the stored text, so this relies on timestamps whose text order is their time order.
constexpr std::string_view kLatestMove =
    "SELECT mount_point, label, moved_at FROM job_volumes WHERE job_id = ? AND moved_at IS NOT "
    "NULL ORDER BY moved_at DESC LIMIT 1";

// The path is part of the match: a record taken for "/a" is not found once the job points to "/b",
// and the next success overwrites it.
std::optional<VolumeId> read_side(const DbPool& pool, int64_t job_id, JobSide side,
                                  const std::string& path) {
  const auto volume = query_one(
      pool, kSelectVolume,
      [](Row& row) {
        auto parsed = VolumeId::parse(row.text());
        const auto mount_point = row.optional_text();
        const auto label = row.optional_text();
        if (parsed) {
          parsed->mount_point = mount_point.value_or("");
          parsed->label = label.value_or("");
        }
        return parsed;
      },
      job_id, side_name(side), path);
  // Three layers end in the same empty answer: a failed query, no matching row, and a volume text
  // that does not parse.
  return volume && *volume ? **volume : std::nullopt;
}

void record_side(const DbPool& pool, int64_t job_id, JobSide side, const std::string& path,
                 const std::optional<VolumeId>& volume) {
  // A volume that could not be determined leaves the earlier record in place rather than erasing
  // it.
  if (!volume) {
    return;
  }
  (void)execute(pool, kUpsertVolume, job_id, side_name(side), path, volume->text(), now_timestamp(),
                volume->mount_point, volume->label);
}

}  // namespace

// These words are stored in the side column and searched for, so changing one would orphan the
// existing records.
std::string_view side_name(JobSide side) {
  return side == JobSide::source ? "source" : "destination";
}

JobVolumes read_job_volumes(const DbPool& pool, int64_t job_id, const std::string& source_path,
                            const std::string& destination_path) {
  return {read_side(pool, job_id, JobSide::source, source_path),
          read_side(pool, job_id, JobSide::destination, destination_path)};
}

void record_job_volumes(const DbPool& pool, int64_t job_id, const std::string& source_path,
                        const std::string& destination_path, const JobVolumes& volumes) {
  record_side(pool, job_id, JobSide::source, source_path, volumes.source);
  record_side(pool, job_id, JobSide::destination, destination_path, volumes.destination);
}

// Only updates: a job with no record for this side gets none here. The volume and its label stay,
// as the disk is the same one.
void record_volume_moved(const DbPool& pool, int64_t job_id, JobSide side,
                         const std::string& new_path, const std::string& new_mount_point,
                         std::string_view when) {
  (void)execute(pool, kRecordMove, new_path, new_mount_point, when, job_id, side_name(side));
}

std::optional<VolumeMove> latest_volume_move(const DbPool& pool, int64_t job_id) {
  auto move = query_one(
      pool, kLatestMove,
      [](Row& row) {
        VolumeMove out;
        out.mount_point = row.optional_text().value_or("");
        out.label = row.optional_text().value_or("");
        out.moved_at = row.text();
        return out;
      },
      job_id);
  return move ? *move : std::nullopt;
}

}  // namespace kesto
