// The volumes under each job's source and destination, as its last successful run found them.
//
// A run compares the volumes it finds with these before it touches anything (an unplugged disk
// leaves a bare mount point on the disk above), and the dashboard tells the job unavailable when
// its destination is not on its volume. A record holds the folder text it was taken for: once the
// job points elsewhere it no longer applies, and the next successful run records the new volume.
// Safe from any thread; each call takes its own pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/db/db.h"
#include "core/volume.h"

namespace kesto {

struct JobVolumes {
  std::optional<VolumeId> source;
  std::optional<VolumeId> destination;
};

// The recorded volumes that still apply to these two folders; none on any database failure.
JobVolumes read_job_volumes(const DbPool& pool, int64_t job_id, const std::string& source_path,
                            const std::string& destination_path);

// Records the volumes a successful run found; failures are ignored (the next success records).
void record_job_volumes(const DbPool& pool, int64_t job_id, const std::string& source_path,
                        const std::string& destination_path, const JobVolumes& volumes);

}  // namespace kesto
