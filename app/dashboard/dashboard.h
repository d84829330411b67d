// The dashboard's overview figures and the per-day activity series. Both only read: the database,
// the registries of running runs and of watchers, and the folders of the jobs.
//
// Safe from any thread: each statement runs on its own pooled connection, and each registry is
// locked only for a lookup.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/destinations/destinations.h"
#include "app/json.h"
#include "core/timestamp.h"

namespace kesto {

struct AppState;
class DbPool;

// How a job stands, in the order in which the states are tested.
enum class JobHealth {
  unavailable,
  never_run,
  failed,
  mass_overwrite,
  incomplete,
  nothing_saved,
  stale,
  watch_incomplete,
  disk_moved,
  healthy
};

// What the health of a job is judged on.
struct JobFacts {
  bool destination_is_folder = false;
  bool has_success = false;
  std::optional<std::string> last_success_at;   // finished_at of the newest success, as stored
  std::optional<std::string> newest_status;     // status of the newest run of any kind
  uint64_t newest_files_failed = 0;             // files the newest run could not save
  std::optional<std::string> watch_incomplete;  // why its watch cannot see every folder
  // False when the source folder is gone from the volume its last successful run read.
  bool source_is_folder = true;
  uint64_t newest_files_overwritten = 0;  // files whose content the newest run replaced
  uint64_t newest_files_scanned = 0;
  uint64_t newest_files_filtered = 0;  // files its filter refused
  bool newest_kept_nothing = false;    // it found no file to keep
  std::optional<std::string> newest_error =
      std::nullopt;  // the message of the newest run, when it has one
  // The destination folder does not exist yet but the folder above it does: the first run makes
  // it (destination_is_folder is then true).
  bool destination_to_make = false;
  // The disk that is away, as the screens call it, when one is.
  std::optional<std::string> disk_away = std::nullopt;
  // "Le disque « … » est maintenant monté sur …" while no run succeeded since the job followed it.
  std::optional<std::string> disk_moved = std::nullopt;
};

// A run is a mass overwrite by is_mass_overwrite() of the engine (core/backup.h).

// Unavailable when its destination folder, or the source folder it last backed up, is not there;
// failed when its newest run failed (its very first included); never run without a success;
// mass_overwrite when its newest run succeeded and was a mass overwrite; incomplete when its newest
// run succeeded without saving every file; nothing_saved when its newest run succeeded with no file
// to keep (its filter refuses them all, or its source is empty), so that it makes no restore point;
// stale when the newest success ended more than seven days before `now`; watch_incomplete when its
// watch cannot see every folder of its source (a time that does not read counts as recent);
// disk_moved when its disk came back at another mount point and no run succeeded since.
JobHealth job_health(const JobFacts& facts, Instant now);

// "unavailable", "never_run", "failed", "mass_overwrite", "incomplete", "nothing_saved", "stale",
// "watch_incomplete", "disk_moved", "healthy".
std::string_view health_name(JobHealth health);

inline constexpr std::string_view kAttentionStateNames[] = {
    "healthy",    "never_run",        "stale",          "failed",        "unavailable",
    "incomplete", "watch_incomplete", "mass_overwrite", "nothing_saved", "disk_moved"};
inline constexpr codec::TextNames kAttentionState{"AttentionState", kAttentionStateNames};

// A job that needs attention, as the overview lists it.
struct AttentionItem {
  int64_t job_id = 0;
  std::string job_name;
  std::string state;  // health_name
  std::optional<std::string> last_success_at;
  std::string message;
};

struct DashboardOverview {
  int64_t jobs_total = 0;
  int64_t jobs_enabled = 0;
  int64_t jobs_watching = 0;
  uint64_t pending_files = 0;
  std::vector<int64_t> running_job_ids;
  int64_t bytes_copied_7d = 0;
  int64_t runs_7d = 0;
  int64_t failures_7d = 0;
  StorageFigures storage;
  std::vector<AttentionItem> attention;
  std::optional<std::string> next_run_at;
};

// One local calendar day of the activity series.
struct DayTotal {
  std::string day;  // YYYY-MM-DD
  int64_t bytes_copied = 0;
  int64_t files_copied = 0;
  int64_t runs = 0;
  int64_t failures = 0;
  int64_t failed_bytes_copied = 0;  // the part of bytes_copied written by runs that failed
};

// The overview as of `now`: counts of jobs, watched jobs and their pending changes, running jobs,
// the last seven days' runs, the storage overview, the jobs that need attention (never run, then
// failed, then mass overwrite, then unavailable, then the others; newest job first within a state)
// and the earliest next scheduled start among enabled jobs.
CommandResult<Json> dashboard_overview(AppState& state, Instant now);

// Per-day totals of the runs started in the last `days` local calendar days of `zone` (null: UTC)
// up to the day of `now`, oldest first, every day present: 14 days when not given, else brought
// into 2 to 180. failed_bytes_copied is the part of a day's bytes_copied that runs which failed
// wrote, so that one failure does not stand for the whole day's volume.
CommandResult<Json> activity_series(const DbPool& pool, std::optional<uint32_t> days,
                                    const date::time_zone* zone, Instant now);

struct ActivityArguments {
  std::optional<uint32_t> days;
};

// Handlers for the command table.
CommandResult<Json> cmd_dashboard_overview(AppState& state);
CommandResult<Json> cmd_activity_series(AppState& state, const ActivityArguments& args);

}  // namespace kesto

template <>
struct kesto::codec::Fields<kesto::AttentionItem> {
  static constexpr std::string_view name = "AttentionItem";
  static constexpr auto list = std::tuple{
      field("job_id", &AttentionItem::job_id),
      field("job_name", &AttentionItem::job_name),
      field("state", &AttentionItem::state).shown_as(kesto::kAttentionState),
      field("last_success_at", &AttentionItem::last_success_at),
      field("message", &AttentionItem::message),
  };
};

template <>
struct kesto::codec::Fields<kesto::DashboardOverview> {
  static constexpr std::string_view name = "DashboardOverview";
  static constexpr auto list = std::tuple{
      field("jobs_total", &DashboardOverview::jobs_total),
      field("jobs_enabled", &DashboardOverview::jobs_enabled),
      field("jobs_watching", &DashboardOverview::jobs_watching),
      field("pending_files", &DashboardOverview::pending_files),
      field("running_job_ids", &DashboardOverview::running_job_ids),
      field("bytes_copied_7d", &DashboardOverview::bytes_copied_7d),
      field("runs_7d", &DashboardOverview::runs_7d),
      field("failures_7d", &DashboardOverview::failures_7d),
      field("storage", &DashboardOverview::storage),
      field("attention", &DashboardOverview::attention),
      field("next_run_at", &DashboardOverview::next_run_at),
  };
};

template <>
struct kesto::codec::Fields<kesto::DayTotal> {
  static constexpr std::string_view name = "DayTotal";
  static constexpr auto list = std::tuple{
      field("day", &DayTotal::day),
      field("bytes_copied", &DayTotal::bytes_copied),
      field("files_copied", &DayTotal::files_copied),
      field("runs", &DayTotal::runs),
      field("failures", &DayTotal::failures),
      field("failed_bytes_copied", &DayTotal::failed_bytes_copied),
  };
};

template <>
struct kesto::codec::Fields<kesto::ActivityArguments> {
  static constexpr std::string_view name = "ActivityArguments";
  static constexpr auto list = std::tuple{
      field("days", &ActivityArguments::days).optional(),
  };
};
