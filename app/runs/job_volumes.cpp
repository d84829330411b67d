#include "app/runs/job_volumes.h"

#include "app/db/query.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

constexpr std::string_view kSelectVolume =
    "SELECT volume FROM job_volumes WHERE job_id = ? AND side = ? AND path = ?";
constexpr std::string_view kUpsertVolume =
    "INSERT INTO job_volumes (job_id, side, path, volume, recorded_at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (job_id, side) DO UPDATE SET path = excluded.path, volume = excluded.volume, "
    "recorded_at = excluded.recorded_at";

std::optional<VolumeId> read_side(const DbPool& pool, int64_t job_id, std::string_view side,
                                  const std::string& path) {
  const auto volume = query_one(
      pool, kSelectVolume, [](Row& row) { return VolumeId::parse(row.text()); }, job_id, side,
      path);
  return volume && *volume ? **volume : std::nullopt;
}

void record_side(const DbPool& pool, int64_t job_id, std::string_view side, const std::string& path,
                 const std::optional<VolumeId>& volume) {
  if (!volume) {
    return;
  }
  (void)execute(pool, kUpsertVolume, job_id, side, path, volume->text(), now_timestamp());
}

}  // namespace

JobVolumes read_job_volumes(const DbPool& pool, int64_t job_id, const std::string& source_path,
                            const std::string& destination_path) {
  return {read_side(pool, job_id, "source", source_path),
          read_side(pool, job_id, "destination", destination_path)};
}

void record_job_volumes(const DbPool& pool, int64_t job_id, const std::string& source_path,
                        const std::string& destination_path, const JobVolumes& volumes) {
  record_side(pool, job_id, "source", source_path, volumes.source);
  record_side(pool, job_id, "destination", destination_path, volumes.destination);
}

}  // namespace kesto
