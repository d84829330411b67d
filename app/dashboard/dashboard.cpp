// The overview and the activity series: reads of backup_runs and the health of each job.
#include "app/dashboard/dashboard.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "app/app_state.h"
#include "app/dashboard/dashboard_store_internal.h"
#include "app/destinations/destinations.h"
#include "app/jobs/jobs.h"
#include "app/runs/job_disks.h"
#include "app/runs/job_volumes.h"
#include "app/runs/runs.h"
#include "app/settings/settings.h"
#include "app/text.h"
#include "app/watch/watch.h"
#include "core/backup.h"

namespace kesto {
namespace {

// 604800 seconds is 7 × 86400. It sets both the age at which a job turns stale and the span of the
// overview's run figures.
constexpr auto kWeek = std::chrono::seconds(604800);
// Only worded into the stale message. The test itself uses `kWeek`, so the two have to change
// together.
constexpr int kStaleDays = 7;
constexpr uint32_t kDefaultDays = 14;
constexpr uint32_t kMinDays = 2;
constexpr uint32_t kMaxDays = 180;

// --- overview ---

struct Attention {
  // Points into the job list that `dashboard_overview` owns. That list must outlive the item and
  // must not be resized meanwhile.
  const BackupJob* job;
  // From here on the order of the fields matters: `review_jobs` fills the struct by position, and
  // swapping two neighbours of the same type, such as the two file counts below, would compile and
  // show the wrong figures.
  JobHealth health;
  std::optional<std::string> last_success_at;
  uint64_t files_failed = 0;
  uint64_t files_overwritten = 0;
  std::optional<std::string> watch_incomplete;
  // Set only when the destination is there and the source is not; with both gone, the message
  // names the destination.
  bool source_missing = false;
  bool versions_kept = true;
  std::optional<std::string> error;  // of the newest run
  uint64_t files_filtered = 0;
  bool destination_to_make = false;
  std::optional<std::string> disk_away;
  std::optional<std::string> disk_moved;
};

// Display order, lowest first, which differs from the order in which `job_health` tests the
// states. States without a rank of their own share 4 and keep the order of the job list.
int attention_rank(JobHealth health) {
  switch (health) {
    case JobHealth::never_run:
      return 0;
    case JobHealth::failed:
      return 1;
    case JobHealth::mass_overwrite:
      return 2;
    case JobHealth::unavailable:
      return 3;
    default:
      return 4;
  }
}

std::string health_message(JobHealth health, const Attention& item) {
  const BackupJob& job = *item.job;
  switch (health) {
    case JobHealth::unavailable:
      return item.source_missing ? "Le dossier source " + job.source_path +
                                       " est introuvable : le disque est peut-être débranché."
                                 : "Le dossier " + job.destination_path +
                                       " est introuvable : le disque est peut-être débranché.";
    case JobHealth::never_run:
      return item.destination_to_make
                 ? "Cette tâche n'a jamais été sauvegardée. Le dossier " + job.destination_path +
                       " sera créé par la première sauvegarde."
                 : std::string("Cette tâche n'a jamais été sauvegardée.");
    case JobHealth::failed:
      return item.error ? "La dernière sauvegarde a échoué : " + *item.error
                        : std::string("La dernière sauvegarde a échoué.");
    case JobHealth::nothing_saved:
      // A positive count means that the filter refused files; zero means that the source held none
      // to refuse.
      return item.files_filtered > 0
                 ? "Le filtre de cette tâche exclut tous ses fichiers (" +
                       french_count(item.files_filtered) + ") : aucune sauvegarde n'est faite."
                 : std::string(
                       "Le dossier source ne contient aucun fichier : rien n'est sauvegardé.");
    case JobHealth::mass_overwrite:
      return mass_overwrite_text(item.files_overwritten, item.versions_kept);
    case JobHealth::incomplete:
      return std::to_string(item.files_failed) +
             " fichier(s) n'ont pas pu être sauvegardés lors de la dernière exécution.";
    case JobHealth::stale:
      return "Aucune sauvegarde réussie depuis plus de " + std::to_string(kStaleDays) + " jours.";
    // The first two states take their text from the job's facts in `attention_item`, and healthy
    // jobs are not listed, so the text below is only a fallback.
    case JobHealth::watch_incomplete:
    case JobHealth::disk_moved:
    case JobHealth::healthy:
      break;
  }
  return "À jour.";
}

AttentionItem attention_item(const Attention& item) {
  AttentionItem out;
  out.job_id = item.job->id;
  out.job_name = item.job->name;
  out.state = health_name(item.health);
  out.last_success_at = item.last_success_at;
  out.message = item.health == JobHealth::watch_incomplete ? item.watch_incomplete.value_or("")
                                                           : health_message(item.health, item);
  // A known absent disk replaces the generic "introuvable" text with one that names it. Without
  // it, the message from `health_message` stays.
  if (item.health == JobHealth::unavailable && item.disk_away) {
    out.message = *item.disk_away;
  } else if (item.health == JobHealth::disk_moved) {
    out.message = item.disk_moved.value_or("");
  }
  return out;
}

// Gathers what `job_health` judges, except `watch_incomplete`, which `review_jobs` adds. The steps
// depend on each other: the disks give the paths to look at, and the run facts must be read before
// the first-run and moved-disk tests, which use them. Only a failed read of the run facts is
// returned as an error; a missing folder is a fact like any other.
CommandResult<JobFacts> read_facts(AppState& state, const BackupJob& given) {
  const DbPool& pool = state.db;
  JobFacts facts;
  // The job's folders follow a disk mounted again elsewhere; a disk that is away is named.
  const JobDisks disks = locate_job_disks(state, given);
  // Use this job's paths from here on, not those of `given`, which may still name the old mount
  // point.
  const BackupJob& job = disks.job;
  // Existing folders on the volumes that the job's last successful run found: a disk that is
  // unplugged leaves its bare mount point, which must not pass for the folder. Asked off this
  // thread with a time limit, so that a hung share makes the job unavailable instead of stalling.
  // A source is looked at once a run has recorded its volume.
  facts.destination_is_folder =
      !disks.away && folder_available(job.destination_path, disks.destination);
  // With no recorded source volume the source counts as present without being looked at.
  facts.source_is_folder = !disks.source || folder_available(job.source_path, disks.source);
  if (disks.away) {
    facts.disk_away = disk_wait_text(*disks.away);
  }
  if (auto runs = dashboard_store::read_run_facts(pool, job.id, facts); !runs) {
    return tl::unexpected(runs.error());
  }
  // Before its first run, a folder that does not exist yet is not missing while the folder above
  // it is there: that run makes it.
  if (!facts.destination_is_folder && !disks.destination && !disks.away && !facts.newest_status) {
    // All conditions must hold, and their order matters. `has_relative_path` rules out an empty
    // path and the root; the parent is asked through `folder_available` before `lstat` touches the
    // path itself. `lstat` does not follow links, so a dangling link counts as existing, and an
    // error other than ENOENT, such as denied access, does not pass for a folder to be made. For
    // `/mnt/disk/new`, `/mnt/disk` must be there and `new` must not.
    const std::filesystem::path destination(job.destination_path);
    struct stat st {};
    facts.destination_to_make =
        destination.has_relative_path() &&
        folder_available(destination.parent_path().string(), std::nullopt) &&
        ::lstat(job.destination_path.c_str(), &st) != 0 && errno == ENOENT;
    // Lets `job_health` get past its folder test, so that a new job shows as never run instead of
    // unavailable.
    facts.destination_is_folder = facts.destination_to_make;
  }
  // The times are compared as stored text, which gives time order only while both are written in
  // the same sortable format. A success at or after the move ends the notice.
  if (const auto move = latest_volume_move(pool, job.id);
      move && (!facts.last_success_at || *facts.last_success_at < move->moved_at)) {
    facts.disk_moved =
        "Le disque « " + move->label + " » est maintenant monté sur " + move->mount_point;
  }
  return facts;
}

// The last seven days' bytes copied, runs and failures into the overview.
CommandResult<void> week_figures(const DbPool& pool, Instant now, DashboardOverview& out) {
  // Counts back exactly 168 hours from `now`, whereas the activity series uses local calendar
  // days, so the two need not add up to the same figures.
  return dashboard_store::read_week_figures(pool, format_timestamp(now - kWeek), out);
}

// The jobs the watcher registry holds and the sum of their pending changes.
std::pair<int64_t, uint64_t> watch_figures(const AppState& state,
                                           const std::vector<BackupJob>& jobs) {
  int64_t watching = 0;
  uint64_t pending = 0;
  for (const auto& job : jobs) {
    // Only jobs in the given list count. The two lookups are separate, so the figures are a
    // snapshot that a watcher may change in between.
    if (is_watching(state, job.id)) {
      ++watching;
      pending += pending_count(state, job.id);
    }
  }
  return {watching, pending};
}

std::vector<int64_t> running_job_ids(const AppState& state, const std::vector<BackupJob>& jobs) {
  std::vector<int64_t> ids;
  for (const auto& job : jobs) {
    if (state.runs.contains(job.id)) {
      ids.push_back(job.id);
    }
  }
  return ids;
}

// The jobs that need attention, in display order, and the earliest next start of an enabled job.
struct JobReview {
  std::vector<Attention> attention;
  std::optional<Instant> next_run_at;
};

// Judges each job and finds the earliest next start in one pass. The first job whose facts cannot
// be read ends the review with that error, and with it the whole overview.
CommandResult<JobReview> review_jobs(AppState& state, const std::vector<BackupJob>& jobs,
                                     Instant now) {
  JobReview review;
  const bool versions_kept = current_settings(state).keep_versions;
  for (const auto& job : jobs) {
    const DbPool& pool = state.db;
    auto facts = read_facts(state, job);
    if (!facts) {
      return tl::unexpected(facts.error());
    }
    facts->watch_incomplete = watch_incomplete(state, job.id);
    // Disabled jobs have no part in the next start but are still judged below, so they can appear
    // in the attention list.
    if (job.is_enabled) {
      const auto next = next_run_at(pool, job);
      if (next && (!review.next_run_at || *next < *review.next_run_at)) {
        review.next_run_at = next;
      }
    }
    if (const JobHealth health = job_health(*facts, now); health != JobHealth::healthy) {
      // By position, in the order of the fields of `Attention`. A destination still to be made has
      // `destination_is_folder` set, so it counts as present here.
      review.attention.push_back({&job, health, facts->last_success_at, facts->newest_files_failed,
                                  facts->newest_files_overwritten, facts->watch_incomplete,
                                  facts->destination_is_folder && !facts->source_is_folder,
                                  versions_kept, facts->newest_error, facts->newest_files_filtered,
                                  facts->destination_to_make, facts->disk_away, facts->disk_moved});
    }
  }
  // The sort must be stable: jobs of equal rank keep the order in which they were loaded.
  std::stable_sort(review.attention.begin(), review.attention.end(),
                   [](const Attention& a, const Attention& b) {
                     return attention_rank(a.health) < attention_rank(b.health);
                   });
  return review;
}

// --- activity series ---

using LocalDays = date::local_days;

// The zone decides the day: 23:30 UTC on the 1st is already the 2nd in a zone one hour ahead. With
// no zone, the UTC day is used as if it were local. `floor` rounds down before 1970 as well, where
// a plain cast would round up.
LocalDays local_day_of(Instant instant, const date::time_zone* zone) {
  if (zone == nullptr) {
    return LocalDays{std::chrono::floor<date::days>(instant).time_since_epoch()};
  }
  return std::chrono::floor<date::days>(zone->to_local(instant));
}

// Local midnight; where a clock change skips midnight, the instant the day's clock starts.
Instant start_of_day(LocalDays day, const date::time_zone* zone) {
  if (zone == nullptr) {
    return Instant{day.time_since_epoch()};
  }
  // Without a `choose` argument, `to_sys` throws on a local time that is skipped or occurs twice.
  // When midnight occurs twice, the first one is taken, so the day keeps all its hours.
  return zone->to_sys(date::local_time<std::chrono::nanoseconds>(day), date::choose::earliest);
}

std::string day_text(LocalDays day) {
  std::ostringstream out;
  out << date::year_month_day{day};
  return out.str();
}

using dashboard_store::DayRun;

// A failed run counts in both byte totals: a success of 100 bytes and a failure of 40 give
// `bytes_copied` 140 and `failed_bytes_copied` 40.
void add_run(DayTotal& total, const DayRun& run) {
  ++total.runs;
  total.files_copied += run.files_copied;
  total.bytes_copied += run.bytes_copied;
  if (run.failed) {
    ++total.failures;
    total.failed_bytes_copied += run.bytes_copied;
  }
}

}  // namespace

// The first matching test wins, so the order is the rule: a failed run hides a stale backup, and a
// moved disk shows only when nothing else is wrong.
JobHealth job_health(const JobFacts& facts, Instant now) {
  if (!facts.destination_is_folder || !facts.source_is_folder) {
    return JobHealth::unavailable;
  }
  // Tested before `has_success`, so that a job whose very first run failed shows as failed, not as
  // never run.
  if (facts.newest_status == "failed") {
    return JobHealth::failed;
  }
  if (!facts.has_success) {
    return JobHealth::never_run;
  }
  // This test and the next two need the newest run to be a success. With any other status left at
  // this point they are passed over, and the job is judged on the age of its last success.
  if (facts.newest_status == "success" &&
      is_mass_overwrite(facts.newest_files_overwritten, facts.newest_files_scanned)) {
    return JobHealth::mass_overwrite;
  }
  if (facts.newest_status == "success" && facts.newest_files_failed > 0) {
    return JobHealth::incomplete;
  }
  if (facts.newest_status == "success" && facts.newest_kept_nothing) {
    return JobHealth::nothing_saved;
  }
  const auto ended = facts.last_success_at ? parse_timestamp(*facts.last_success_at) : std::nullopt;
  // Strictly more than a week: a success that ended exactly 604800 seconds ago is not stale yet.
  if (ended && now - *ended > kWeek) {
    return JobHealth::stale;
  }
  if (facts.watch_incomplete) {
    return JobHealth::watch_incomplete;
  }
  if (facts.disk_moved) {
    return JobHealth::disk_moved;
  }
  return JobHealth::healthy;
}

// These texts go out as the `state` of an attention item, which is encoded with `kAttentionState`,
// so a new state has to be added to that list of names as well.
std::string_view health_name(JobHealth health) {
  switch (health) {
    case JobHealth::unavailable:
      return "unavailable";
    case JobHealth::never_run:
      return "never_run";
    case JobHealth::failed:
      return "failed";
    case JobHealth::mass_overwrite:
      return "mass_overwrite";
    case JobHealth::incomplete:
      return "incomplete";
    case JobHealth::nothing_saved:
      return "nothing_saved";
    case JobHealth::stale:
      return "stale";
    case JobHealth::watch_incomplete:
      return "watch_incomplete";
    case JobHealth::disk_moved:
      return "disk_moved";
    case JobHealth::healthy:
      break;
  }
  return "healthy";
}

// Each part is read on its own rather than in one transaction, so a run that ends meanwhile may
// show in one figure and not in another. A failed database read returns its error and drops what
// was gathered.
CommandResult<Json> dashboard_overview(AppState& state, Instant now) {
  auto jobs = load_jobs(state.db);
  if (!jobs) {
    return tl::unexpected(jobs.error());
  }
  DashboardOverview out;
  if (auto week = week_figures(state.db, now, out); !week) {
    return tl::unexpected(week.error());
  }
  // The review holds pointers into `*jobs`, so the list must stay unchanged until the attention
  // items are built below.
  auto review = review_jobs(state, *jobs, now);
  if (!review) {
    return tl::unexpected(review.error());
  }
  auto storage = storage_overview(state.db);
  if (!storage) {
    return tl::unexpected(storage.error());
  }
  const auto [watching, pending] = watch_figures(state, *jobs);
  out.jobs_total = static_cast<int64_t>(jobs->size());
  out.jobs_enabled = std::count_if(jobs->begin(), jobs->end(),
                                   [](const BackupJob& job) { return job.is_enabled; });
  out.jobs_watching = watching;
  out.pending_files = pending;
  out.running_job_ids = running_job_ids(state, *jobs);
  out.storage = storage_figures(*storage);
  for (const auto& item : review->attention) {
    out.attention.push_back(attention_item(item));
  }
  if (review->next_run_at) {
    out.next_run_at = format_timestamp(*review->next_run_at);
  }
  return codec::encode(out);
}

CommandResult<Json> activity_series(const DbPool& pool, std::optional<uint32_t> days,
                                    const date::time_zone* zone, Instant now) {
  // Out-of-range requests are adjusted, not refused: absent gives 14, 0 gives 2 and 500 gives 180.
  const uint32_t count = std::clamp(days.value_or(kDefaultDays), kMinDays, kMaxDays);
  // Today is one of the days, hence `count - 1`: 14 days ending on the 20th start on the 7th.
  const LocalDays first = local_day_of(now, zone) - date::days(count - 1);
  // The query starts at local midnight of the first day, not at `now` minus a number of hours, so
  // the oldest day is complete.
  auto runs = dashboard_store::read_runs_since(pool, format_timestamp(start_of_day(first, zone)));
  if (!runs) {
    return tl::unexpected(runs.error());
  }
  std::vector<DayTotal> totals(count);
  for (const DayRun& run : *runs) {
    // A run without a usable start time belongs to no day and is left out.
    if (!run.started) {
      continue;
    }
    const auto index = (local_day_of(*run.started, zone) - first).count();
    // Keeps the index inside `totals`. A run dated after the day of `now`, for instance when the
    // clock was set back, gets an index of `count` or more and is skipped.
    if (index >= 0 && index < static_cast<int64_t>(count)) {
      add_run(totals[static_cast<size_t>(index)], run);
    }
  }
  // Dates are written for every slot, including those no run fell into, so quiet days appear with
  // zeros.
  for (uint32_t i = 0; i < count; ++i) {
    totals[i].day = day_text(first + date::days(i));
  }
  return codec::encode(totals);
}

}  // namespace kesto
