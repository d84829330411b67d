/*
 * Finds where a job's volumes are mounted now, and moves the job's folders after them or reports a
 * disk as away. locate_job_disks gathers the expected volume of each side, look_at_side examines
 * the folder without changing anything, and follow applies a move to the database and to the job
 * copy being returned. follow_job_disks runs this for its effect on the stored folders, while
 * waits_for_disk turns the answer into a wait kept in disk_waits.
 */
#include "app/runs/job_disks.h"

#include <filesystem>

#include "app/app_state.h"
#include "app/db/query.h"
#include "app/destinations/bounded_internal.h"
#include "app/destinations/destinations.h"
#include "app/logs/logs.h"
#include "app/watch/watch.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// What a bounded look at a folder found: nothing when it did not answer in time.
template <typename T>
std::optional<T> bounded(const std::string& key, std::function<T()> work) {
  return internal::BoundedCalls<T>::instance().call(key, std::move(work), kInspectionLimit);
}

// Takes the first name available: the volume's label, the last part of its mount point, then that
// of the folder. A mount point of "/" or an empty one has no last part, so the folder decides.
std::string label_of(const VolumeId& volume, const std::string& folder) {
  if (!volume.label.empty()) {
    return volume.label;
  }
  const fs::path mount_point(volume.mount_point);
  if (mount_point.has_filename()) {
    return mount_point.filename().string();
  }
  return fs::path(folder).filename().string();
}

// How one side stands.
struct SideLook {
  std::optional<std::string> moved_to;  // the folder on the volume's new mount point
  std::string new_mount_point;
  std::optional<DiskAway> away;
};

SideLook look_at_side(JobSide side, const std::string& folder,
                      const std::optional<VolumeId>& expected) {
  SideLook look;
  // With no volume to compare, only the path can tell: the folder is away if it lies under a mount
  // point still waiting for its disk. The outer optional is the answer in time, the inner one the
  // mount point found.
  if (!expected) {
    const auto awaited = bounded<std::optional<fs::path>>(
        "awaited:" + folder, [folder] { return awaited_mount_point(folder); });
    if (awaited && *awaited) {
      std::string label = (*awaited)->filename().string();
      look.away = DiskAway{side, label.empty() ? folder : label, (*awaited)->string()};
    }
    return look;
  }
  // The looks capture copies of the folder and the volume, so the work owns what it reads and does
  // not depend on this call's locals.
  const VolumeId wanted = *expected;
  const auto here = bounded<bool>("volume:" + folder + "\n" + wanted.text(), [folder, wanted] {
    const auto found = volume_of(folder);
    return found && wanted.same_volume(*found);
  });
  if (!here || *here) {
    return look;  // where it was, or not answering: a run finds out for itself
  }
  const auto mounted = bounded<std::optional<VolumeId>>("mounted:" + wanted.text(),
                                                        [wanted] { return find_mounted(wanted); });
  // No answer is not the same as "mounted nowhere": calling the disk away here would hold back a
  // job on a mere delay.
  if (!mounted) {
    return look;
  }
  const std::string label = label_of(wanted, folder);
  // Following needs the old mount point, to know which part of the folder to replace:
  // "/media/u/DISK/photos" on a volume now at "/media/u/DISK1" becomes "/media/u/DISK1/photos".
  // When the folder cannot be carried over, the volume is still mounted, so the side is neither
  // moved nor away.
  if (*mounted && !wanted.mount_point.empty() && (*mounted)->mount_point != wanted.mount_point) {
    if (auto moved = carried_over(folder, wanted.mount_point, (*mounted)->mount_point)) {
      look.moved_to = std::move(moved);
      look.new_mount_point = (*mounted)->mount_point;
      return look;
    }
  }
  if (!*mounted) {
    look.away = DiskAway{side, label, wanted.mount_point};
  }
  return look;
}

// Moves the job's folder onto the volume's new mount point, when the job is free to change (or
// held by the caller); the job as it stands afterwards.
void follow(AppState& state, BackupJob& job, JobSide side, const std::optional<VolumeId>& volume,
            const SideLook& look, bool held) {
  const bool destination = side == JobSide::destination;
  // A reference into the caller's job, so the assignment below also updates the folder that
  // locate_job_disks returns.
  std::string& folder = destination ? job.destination_path : job.source_path;
  // A job busy elsewhere keeps its folder for now; the stored data is unchanged, so a later look
  // can try again.
  if (!held && !state.runs.try_hold_for_edit(job.id)) {
    return;
  }
  const auto moved = move_job_folder(state.db, job.id, destination, folder, *look.moved_to);
  if (moved && *moved) {
    const std::string when = now_timestamp();
    // read_job_volumes matches records by folder text, so without this the recorded volume would
    // no longer apply to the moved job.
    record_volume_moved(state.db, job.id, side, *look.moved_to, look.new_mount_point, when);
    const std::string label = volume ? label_of(*volume, folder) : folder;
    write_log(state.db, job.id, std::nullopt, log_level::kInfo,
              "Le disque « " + label + " » est maintenant monté sur " + look.new_mount_point +
                  " : la tâche utilise " + *look.moved_to + ".");
    folder = *look.moved_to;
  }
  // Releases only a hold taken here; one that came with the caller stays the caller's to end.
  if (!held) {
    state.runs.remove(job.id);
  }
  if (moved && *moved && !destination) {
    apply_watch_setting(state, job.id);
  }
}

}  // namespace

JobDisks locate_job_disks(AppState& state, const BackupJob& job, bool held) {
  JobDisks out{job, std::nullopt, std::nullopt, std::nullopt};
  const JobVolumes volumes =
      read_job_volumes(state.db, job.id, job.source_path, job.destination_path);
  out.source = volumes.source;
  // A volume recorded by a run takes precedence; the registered destination serves only when there
  // is none.
  out.destination = volumes.destination ? volumes.destination
                                        : registered_volume_of(state.db, job.destination_path);
  const std::pair<JobSide, std::optional<VolumeId>> sides[] = {
      {JobSide::source, out.source}, {JobSide::destination, out.destination}};
  for (const auto& [side, expected] : sides) {
    const std::string& folder =
        side == JobSide::source ? out.job.source_path : out.job.destination_path;
    // A source is only known by the volume a run recorded: before that, it is whatever is there.
    if (side == JobSide::source && !expected) {
      continue;
    }
    SideLook look = look_at_side(side, folder, expected);
    if (look.moved_to) {
      follow(state, out.job, side, expected, look, held);
    }
    // The source is looked at first, so it is the one reported when both disks are away.
    if (look.away && !out.away) {
      out.away = std::move(look.away);
    }
  }
  return out;
}

// The answers are dropped because the moves themselves are the purpose. Jobs that cannot be loaded
// are passed over silently.
void follow_job_disks(AppState& state, std::optional<int64_t> job_id) {
  if (job_id) {
    if (auto job = load_job(state.db, *job_id)) {
      (void)locate_job_disks(state, *job);
    }
    return;
  }
  if (auto jobs = load_jobs(state.db)) {
    for (const BackupJob& job : *jobs) {
      (void)locate_job_disks(state, job);
    }
  }
}

std::string disk_wait_text(const DiskAway& away) {
  return "En attente du disque « " + away.label + " »";
}

bool waits_for_disk(AppState& state, const BackupJob& job) {
  constexpr std::string_view kWaiting = "SELECT label FROM disk_waits WHERE job_id = ?";
  constexpr std::string_view kStartWait =
      "INSERT OR IGNORE INTO disk_waits (job_id, label, since) VALUES (?, ?, ?)";
  constexpr std::string_view kEndWait = "DELETE FROM disk_waits WHERE job_id = ?";
  const JobDisks disks = locate_job_disks(state, job);
  const auto waiting = query_one(
      state.db, kWaiting, [](Row& row) { return row.text(); }, job.id);
  // The row in disk_waits is the memory of the wait, so log lines come only when it starts or
  // ends. A failed read counts as not waiting.
  const bool was_waiting = waiting && *waiting;
  if (disks.away) {
    if (!was_waiting) {
      (void)execute(state.db, kStartWait, job.id, disks.away->label, now_timestamp());
      write_log(state.db, job.id, std::nullopt, log_level::kWarning,
                disk_wait_text(*disks.away) +
                    " : la sauvegarde planifiée partira dès qu'il sera branché.");
    }
    return true;
  }
  if (was_waiting) {
    (void)execute(state.db, kEndWait, job.id);
    // Names the disk by the label stored when the wait began, as there is no away disk left to
    // ask.
    write_log(state.db, job.id, std::nullopt, log_level::kInfo,
              "Le disque « " + **waiting + " » est de retour : la sauvegarde planifiée démarre.");
  }
  return false;
}

}  // namespace kesto
