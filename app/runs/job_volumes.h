// The volumes under each job's source and destination, as its last successful run found them.
//
// A run compares the volumes it finds with these before it touches anything (an unplugged disk
// leaves a bare mount point on the disk above), and the dashboard tells the job unavailable when
// its destination is not on its volume. A record holds the folder text it was taken for: once the
// job points elsewhere it no longer applies, and the next successful run records the new volume.
// It also holds where the volume was mounted and what it is called, so that a disk mounted again
// elsewhere can be followed and named while it is away, and when the job last followed it.
// Safe from any thread; each call takes its own pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/db.h"
#include "core/volume.h"

namespace kesto {

// Which of a job's two folders.
enum class JobSide { source, destination };
std::string_view side_name(JobSide side);

struct JobVolumes {
  // With the mount point and the label recorded with them (empty when not recorded).
  std::optional<VolumeId> source;
  std::optional<VolumeId> destination;
};

// The recorded volumes that still apply to these two folders; none on any database failure.
JobVolumes read_job_volumes(const DbPool& pool, int64_t job_id, const std::string& source_path,
                            const std::string& destination_path);

// Records the volumes a successful run found; failures are ignored (the next success records).
void record_job_volumes(const DbPool& pool, int64_t job_id, const std::string& source_path,
                        const std::string& destination_path, const JobVolumes& volumes);

// The job followed its volume from one folder to another on the volume's new mount point, at
// `when` (stored form); the record applies to the new folder from then on.
void record_volume_moved(const DbPool& pool, int64_t job_id, JobSide side,
                         const std::string& new_path, const std::string& new_mount_point,
                         std::string_view when);

// The latest move of either volume of the job: the mount point it was followed to, its label and
// when; nothing when none was recorded or on a database failure.
struct VolumeMove {
  std::string mount_point;
  std::string label;
  std::string moved_at;
};
std::optional<VolumeMove> latest_volume_move(const DbPool& pool, int64_t job_id);

}  // namespace kesto
