// Where a job's disks are now, told before a run and wherever the job's state is shown.
//
// A job expects, under each of its two folders, the volume that its last successful run found
// there (job_volumes.h); before any success, a destination at or beneath a registered destination
// expects the volume recorded for that destination. A disk plugged in again may come back at
// another mount point (desktops use /media/<user>/<LABEL>1 while the old folder is busy): the job
// then follows it, its folder moved onto the new mount point, with a log line. A disk is away when
// its volume is mounted nowhere, or, before any volume is known, when the folder lies beneath a
// mount point that waits for its disk (fstab, /media, /run/media): a run there would write onto
// the system disk.
//
// Every look at a folder is bounded in time: a share that does not answer is neither followed nor
// called away (a run finds out for itself). Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "app/jobs/jobs.h"
#include "app/runs/job_volumes.h"

namespace kesto {

struct AppState;

struct DiskAway {
  JobSide side = JobSide::destination;
  std::string label;        // what the screens call the disk, never empty
  std::string mount_point;  // where it is expected, when known
};

struct JobDisks {
  BackupJob job;  // with its folders where its disks are now
  std::optional<DiskAway> away;
  // The volumes the job's folders are expected on, for the run's checks: the source's as a run
  // recorded it, the destination's also from a registered destination before any run.
  std::optional<VolumeId> source;
  std::optional<VolumeId> destination;
};

// Follows the job's volumes mounted elsewhere (unless the job is held by something else than the
// caller: `held` says the caller holds it, as a run does), then tells a disk that is away.
JobDisks locate_job_disks(AppState& state, const BackupJob& job, bool held = false);

// Lets the folders of every job (or of one) follow their disks, before restore points are listed,
// read or checked.
void follow_job_disks(AppState& state, std::optional<int64_t> job_id = std::nullopt);

// "En attente du disque « {label} »".
std::string disk_wait_text(const DiskAway& away);

// For the scheduler: whether a due job must wait for a disk that is away. The wait is told once,
// with a log line when it starts and one when it ends, whatever the number of passes in between
// (and kept across restarts); a job that waits starts no run, so its failures do not pile up.
bool waits_for_disk(AppState& state, const BackupJob& job);

}  // namespace kesto
