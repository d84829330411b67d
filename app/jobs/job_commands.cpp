// The job commands and the statements of backup_jobs.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "app/app_state.h"
#include "app/db/query.h"
#include "app/jobs/jobs.h"
#include "app/logs/logs.h"
#include "app/watch/watch.h"

namespace kesto {
namespace {

constexpr const char* kJobGone = "Cette tâche n'existe plus.";
constexpr const char* kBeingChangedText =
    "Cette tâche est déjà en cours de modification : réessayez dans un instant.";

// Shares its column list with the query for all jobs, so a column added to kJobColumns reaches
// both and has to be read by decode_job at the same position.
const std::string kSelectJob =
    "SELECT " + std::string(kJobColumns) + " FROM backup_jobs WHERE id = ?";
const std::string kSelectJobs =
    "SELECT " + std::string(kJobColumns) + " FROM backup_jobs ORDER BY id DESC";

// "Last" goes by run id, not by finishing time: if run 8 ended before run 7, run 8's end is still
// the one taken. Runs without an end are left out, so the reader asks for a text only where there
// is one.
constexpr std::string_view kSelectLastSuccessEnd =
    "SELECT finished_at FROM backup_runs "
    "WHERE job_id = ? AND status = 'success' AND finished_at IS NOT NULL "
    "ORDER BY id DESC LIMIT 1";

// Fifteen placeholders: insert_job binds the first seven, up to updated_at, and schedule_to_filter
// supplies the other eight in the order of the columns.
constexpr std::string_view kInsertJob =
    "INSERT INTO backup_jobs (name, source_path, destination_path, backup_type, is_enabled, "
    "created_at, updated_at, schedule_frequency, schedule_hour, schedule_minute, schedule_weekday, "
    "schedule_day_of_month, watch_enabled, destination_id, filter_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";

// Leaves created_at alone. Six values come first, then the eight of schedule_to_filter, then the
// id for the WHERE clause, so the two statements must keep the same run of columns from
// schedule_frequency to filter_json.
constexpr std::string_view kUpdateJob =
    "UPDATE backup_jobs SET name = ?, source_path = ?, destination_path = ?, backup_type = ?, "
    "is_enabled = ?, updated_at = ?, schedule_frequency = ?, schedule_hour = ?, "
    "schedule_minute = ?, schedule_weekday = ?, schedule_day_of_month = ?, watch_enabled = ?, "
    "destination_id = ?, filter_json = ? WHERE id = ?";

constexpr std::string_view kSetEnabled =
    "UPDATE backup_jobs SET is_enabled = ?, updated_at = ? WHERE id = ?";

constexpr std::string_view kDeleteJob = "DELETE FROM backup_jobs WHERE id = ?";

std::optional<std::string> filter_text(const JobInput& input) {
  // A job without filters keeps an empty optional rather than an empty text, which preserves the
  // difference between having no filter of its own and having one.
  return input.filters ? std::optional(scan_filter_to_json(*input.filters)) : std::nullopt;
}

// The values that insert and update share, from the schedule to the filter.
auto schedule_to_filter(const JobInput& input) {
  const Schedule& schedule = input.schedule;
  // Widened by hand to the integer type used for binding; an absent weekday or day stays absent
  // instead of turning into 0.
  const auto weekday = schedule.weekday ? std::optional<int64_t>(*schedule.weekday) : std::nullopt;
  const auto day =
      schedule.day_of_month ? std::optional<int64_t>(*schedule.day_of_month) : std::nullopt;
  // The order here is the order of the placeholders in both kInsertJob and kUpdateJob. Swapping
  // two integers, such as hour and minute, would still compile and store them in each other's
  // column.
  return std::tuple{frequency_name(schedule.frequency),
                    static_cast<int64_t>(schedule.hour),
                    static_cast<int64_t>(schedule.minute),
                    weekday,
                    day,
                    input.watch_enabled ? 1 : 0,
                    input.destination_id,
                    filter_text(input)};
}

CommandResult<int64_t> insert_job(const DbPool& pool, const JobInput& input) {
  // Read once and bound twice, so a new job has equal created_at and updated_at.
  const std::string now = now_timestamp();
  return std::apply(
             [&](const auto&... shared) {
               // std::apply unfolds the tuple into `shared`, which lands after the seven values
               // bound here. The statement's RETURNING clause hands back the new id as its single
               // row.
               return query_one(
                   pool, kInsertJob, [](Row& row) { return row.i64(); }, input.name,
                   input.source_path, input.destination_path, backup_type_name(input.backup_type),
                   input.is_enabled ? 1 : 0, now, now, shared...);
             },
             schedule_to_filter(input))
      .map([](std::optional<int64_t> id) { return id.value_or(0); });
}

// A change of one job by id: not_found when the job is gone.
CommandResult<void> one_job_changed(CommandResult<int64_t> changed) {
  // A failed statement keeps its own error; only a statement that succeeded and touched no row
  // becomes not_found.
  if (!changed) {
    return tl::unexpected(changed.error());
  }
  if (*changed == 0) {
    return tl::unexpected(CommandError::not_found(kJobGone));
  }
  return {};
}

CommandResult<void> update_job_row(const DbPool& pool, int64_t job_id, const JobInput& input) {
  return one_job_changed(std::apply(
      [&](const auto&... shared) {
        // job_id must stay last, since the WHERE clause holds the final placeholder.
        return execute(pool, kUpdateJob, input.name, input.source_path, input.destination_path,
                       backup_type_name(input.backup_type), input.is_enabled ? 1 : 0,
                       now_timestamp(), shared..., job_id);
      },
      schedule_to_filter(input)));
}

// Holds the job in the registry of running backups while it is changed or deleted: a run of it
// cannot start meanwhile, and the change is refused while one runs.
class JobClaim {
 public:
  // Does not take the hold itself: try_hold_for_edit must have succeeded for this job beforehand.
  // The destructor removes whatever entry the id has, so a claim built without a hold would
  // release someone else's.
  JobClaim(AppState& state, int64_t job_id) : state_(state), job_id_(job_id) {}
  ~JobClaim() { state_.runs.remove(job_id_); }
  // A copy would remove the entry a second time, possibly after another run or edit had taken it.
  JobClaim(const JobClaim&) = delete;
  JobClaim& operator=(const JobClaim&) = delete;

 private:
  AppState& state_;
  int64_t job_id_;
};

// `message` tells that the job runs; another change of it under way has its own refusal.
CommandResult<std::unique_ptr<JobClaim>> claim_idle_job(AppState& state, int64_t job_id,
                                                        const char* message) {
  // Testing and taking are one call, so two edits cannot both find the job idle. The holder is
  // asked for afterwards merely to choose the wording; the refusal is already decided.
  if (!state.runs.try_hold_for_edit(job_id)) {
    return tl::unexpected(CommandError::conflict(
        state.runs.holder(job_id) == RunningRuns::Holder::edit ? kBeingChangedText : message));
  }
  // On the heap so that the claim can be handed out through the result without being copied, and
  // dropped early with reset().
  return std::make_unique<JobClaim>(state, job_id);
}

CommandResult<Json> reread_view(AppState& state, int64_t job_id) {
  // Reads the row back instead of echoing the input, so the answer shows what was stored,
  // including the id and the time stamps.
  return load_job(state.db, job_id).map([&](const BackupJob& job) {
    return describe_job(state, job);
  });
}

// A reference after now was stamped while the clock ran ahead: taken as the moment it was first
// seen, the same at every later pass of this process (taking each pass's own now would keep the
// next start forever an interval away), with one warning line.
Instant instant_noticed(const DbPool& pool, int64_t job_id, const std::string& stamp, Instant now) {
  // Shared by all threads for the life of the process. The key holds the stamp as well as the job,
  // so a later run with another future stamp gets its own entry. If job 7 is stamped 15:00 and
  // first seen at 12:00, this returns 12:00, and still 12:00 when asked again at 12:05.
  static std::mutex mutex;
  static std::map<std::pair<int64_t, std::string>, Instant> noticed;
  {
    // The block ends before write_log, so the mutex is not held during a database write.
    const std::lock_guard lock(mutex);
    // The insertion itself decides who came first: one caller gets `added` and goes on to log, the
    // others return the instant kept by it.
    const auto [found, added] = noticed.try_emplace({job_id, stamp}, now);
    if (!added) {
      return found->second;
    }
  }
  write_log(pool, job_id, std::nullopt, log_level::kWarning,
            "La dernière sauvegarde réussie est datée du " + stamp +
                ", dans le futur : l'horloge était sans doute en avance. Cette date est prise pour "
                "maintenant pour la planification.");
  return now;
}

}  // namespace

CommandResult<BackupJob> load_job(const DbPool& pool, int64_t job_id) {
  // Separates three outcomes: a failed query keeps its error, no row becomes not_found, and a row
  // is moved out.
  return query_one(pool, kSelectJob, decode_job, job_id)
      .and_then([](std::optional<BackupJob> job) -> CommandResult<BackupJob> {
        if (!job) {
          return tl::unexpected(CommandError::not_found(kJobGone));
        }
        return std::move(*job);
      });
}

CommandResult<std::vector<BackupJob>> load_jobs(const DbPool& pool) {
  return query_all(pool, kSelectJobs, decode_job);
}

Instant reference_instant(const DbPool& pool, const BackupJob& job) {
  const auto last_end = query_one(
      pool, kSelectLastSuccessEnd, [](Row& row) { return row.text(); }, job.id);
  // The first test asks whether the query worked, the second whether it found a run; failing
  // either falls back to the creation time.
  const std::string taken = last_end && *last_end ? **last_end : job.created_at;
  const Instant now = now_utc();
  const Instant reference = parse_timestamp(taken).value_or(now);
  // Strictly later than now: a stamp equal to now is used as it is and logs nothing.
  return reference > now ? instant_noticed(pool, job.id, taken, now) : reference;
}

std::optional<Instant> next_run_at(const DbPool& pool, const BackupJob& job) {
  if (job.schedule.frequency == Frequency::manual) {
    return std::nullopt;  // spares the query: a manual job is never due
  }
  return next_run_after(job.schedule, reference_instant(pool, job), local_zone());
}

Json describe_job(AppState& state, const BackupJob& job) {
  JobDerived derived;
  derived.next_run_at = next_run_at(state.db, job);
  // Edit claims sit in this same registry, so a view built while one is held would show the job as
  // running.
  derived.is_running = state.runs.contains(job.id);
  derived.is_watching = is_watching(state, job.id);
  return job_view(job, derived);
}

CommandResult<Json> list_backup_jobs(AppState& state) {
  auto jobs = load_jobs(state.db);
  if (!jobs) {
    return tl::unexpected(jobs.error());
  }
  Json views = Json::array();
  for (const auto& job : *jobs) {
    // Each job that is not manual costs one more query here, for its last successful end.
    views.push_back(describe_job(state, job));
  }
  return views;
}

CommandResult<Json> get_backup_job(AppState& state, int64_t job_id) {
  return reread_view(state, job_id);
}

CommandResult<Json> create_backup_job(AppState& state, const SaveBackupJobRequest& payload) {
  auto input = validate_job(payload);
  if (!input) {
    return tl::unexpected(input.error());
  }
  // No id to leave out yet, so the destination is compared with those of all stored jobs.
  if (auto own = check_destination_not_shared(state.db, std::nullopt, input->destination_path);
      !own) {
    return tl::unexpected(own.error());
  }
  auto job_id = insert_job(state.db, *input);
  if (!job_id) {
    return tl::unexpected(job_id.error());
  }
  write_log(state.db, *job_id, std::nullopt, log_level::kInfo,
            "Tâche « " + input->name + " » créée.");
  // Needs the id, hence after the insert; it also comes before the reread, so the view reports the
  // watch state that results.
  apply_watch_setting(state, *job_id);
  return reread_view(state, *job_id);
}

CommandResult<Json> update_backup_job(AppState& state, int64_t job_id,
                                      const SaveBackupJobRequest& payload) {
  // Taken before anything is read or checked and kept until the row is written, so a run cannot
  // start on the old folders halfway through. A running job is therefore refused even if the
  // payload is invalid too.
  auto claim = claim_idle_job(
      state, job_id, "Cette tâche est en cours d'exécution : arrêtez-la avant de la modifier.");
  if (!claim) {
    return tl::unexpected(claim.error());
  }
  auto input = validate_job(payload);
  if (!input) {
    return tl::unexpected(input.error());
  }
  // Only existence matters here. Asking before the destination check makes a deleted job answer
  // not_found rather than a complaint about its folder.
  if (auto job = load_job(state.db, job_id); !job) {
    return tl::unexpected(job.error());
  }
  if (auto own = check_destination_not_shared(state.db, job_id, input->destination_path); !own) {
    return tl::unexpected(own.error());
  }
  if (auto updated = update_job_row(state.db, job_id, *input); !updated) {
    return tl::unexpected(updated.error());
  }
  write_log(state.db, job_id, std::nullopt, log_level::kInfo,
            "Tâche « " + input->name + " » modifiée.");
  apply_watch_setting(state, job_id);
  claim->reset();  // the view tells whether a run is going on: this claim is none
  return reread_view(state, job_id);
}

// Takes no claim, unlike update and delete, so a job can be switched on or off while it runs.
CommandResult<Json> set_backup_job_enabled(AppState& state, int64_t job_id, bool enabled) {
  if (auto changed =
          one_job_changed(execute(state.db, kSetEnabled, enabled ? 1 : 0, now_timestamp(), job_id));
      !changed) {
    return tl::unexpected(changed.error());
  }
  write_log(
      state.db, job_id, std::nullopt, log_level::kInfo,
      enabled ? "Tâche activée." : "Tâche désactivée : elle ne partira plus automatiquement.");
  return reread_view(state, job_id);
}

CommandResult<void> delete_backup_job(AppState& state, int64_t job_id) {
  auto claim = claim_idle_job(
      state, job_id, "Cette tâche est en cours d'exécution : arrêtez-la avant de la supprimer.");
  if (!claim) {
    return tl::unexpected(claim.error());
  }
  // Loaded before the deletion because the closing log line needs the name.
  auto job = load_job(state.db, job_id);
  if (!job) {
    return tl::unexpected(job.error());
  }
  // The watch goes first: if removing it fails, the row is still there and the deletion can be
  // asked for again.
  if (auto removed = remove_watch(state, job_id); !removed) {
    return removed;
  }
  if (auto deleted = execute(state.db, kDeleteJob, job_id); !deleted) {
    return tl::unexpected(deleted.error());
  }
  // Logged without a job id, as the row it would refer to is gone; the name in the text identifies
  // the job.
  write_log(state.db, std::nullopt, std::nullopt, log_level::kInfo,
            "Tâche « " + job->name + " » supprimée.");
  return {};
}

// The handlers only unpack their arguments. Checks and claims live in the functions above, so code
// calling those directly meets the same rules.
CommandResult<Json> cmd_list_backup_jobs(AppState& state) {
  return list_backup_jobs(state);
}

CommandResult<Json> cmd_get_backup_job(AppState& state, const JobArguments& args) {
  return get_backup_job(state, args.job_id);
}

CommandResult<Json> cmd_create_backup_job(AppState& state, const CreateJobArguments& args) {
  return create_backup_job(state, args.payload);
}

CommandResult<Json> cmd_update_backup_job(AppState& state, const UpdateJobArguments& args) {
  return update_backup_job(state, args.job_id, args.payload);
}

CommandResult<Json> cmd_set_backup_job_enabled(AppState& state, const EnableJobArguments& args) {
  return set_backup_job_enabled(state, args.job_id, args.enabled);
}

CommandResult<void> cmd_delete_backup_job(AppState& state, const JobArguments& args) {
  return delete_backup_job(state, args.job_id);
}

}  // namespace kesto
