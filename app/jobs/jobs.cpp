// The job area: validating a payload, building the view, and creating, changing, switching and
// deleting jobs while no run of them goes on.
#include "app/jobs/jobs.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_state.h"
#include "app/jobs/jobs_store_internal.h"
#include "app/logs/logs.h"
#include "app/text.h"
#include "app/watch/watch.h"
#include "core/engine_error.h"
#include "core/scan.h"

namespace kesto {
namespace {

// The limit is also written out in the refusal text of validate_texts; change both together.
constexpr size_t kMaxNameCharacters = 120;

// --- validation ---

tl::unexpected<CommandError> invalid(std::string message) {
  // Returning the bare unexpected lets one helper serve functions whose results carry different
  // value types.
  return tl::unexpected(CommandError::invalid_input(std::move(message)));
}

// Hour and minute capped, a weekday beyond Sunday dropped, a day of month brought into 1..31.
Schedule normalise_schedule(Frequency frequency, const ScheduleDto& dto) {
  Schedule schedule;
  schedule.frequency = frequency;
  // The numbers are unsigned, so only the upper end needs a cap: 30:75 becomes 23:59.
  schedule.hour = std::min<uint32_t>(dto.hour, 23);
  schedule.minute = std::min<uint32_t>(dto.minute, 59);
  // Tested before the narrowing cast, since 256 would otherwise turn into 0 and pass as a valid
  // day. A dropped weekday stays unset.
  if (dto.weekday && *dto.weekday < 7) {
    schedule.weekday = static_cast<uint8_t>(*dto.weekday);
  }
  if (dto.day_of_month) {
    // Both ends matter here: 0 becomes 1 and 40 becomes 31.
    schedule.day_of_month = std::clamp<uint32_t>(*dto.day_of_month, 1, 31);
  }
  return schedule;
}

CommandResult<Schedule> validate_schedule(const std::optional<ScheduleDto>& sent) {
  // No schedule sent means the default Schedule, not an error.
  if (!sent) {
    return Schedule{};
  }
  const auto frequency = parse_frequency(sent->frequency);
  // An unknown frequency is refused, whereas numbers out of range are quietly repaired: there is
  // no nearest value to fall back on for a name.
  if (!frequency) {
    return invalid("Fréquence de planification inconnue : " + frequency.error());
  }
  return normalise_schedule(*frequency, *sent);
}

CommandResult<void> validate_filter(const std::optional<ScanFilter>& filters) {
  if (!filters) {
    return {};
  }
  const auto patterns = invalid_patterns(*filters);
  if (patterns.empty()) {
    return {};
  }
  std::string message = "Motif de filtrage invalide : ";
  // Names all the bad patterns in one refusal, so the user can correct them together; two of them
  // read "a, b".
  for (size_t i = 0; i < patterns.size(); ++i) {
    message += (i == 0 ? "" : ", ") + patterns[i];
  }
  return invalid(std::move(message));
}

// Steps 1 to 4: the four texts, trimmed and not empty.
CommandResult<JobInput> validate_texts(const SaveBackupJobRequest& request) {
  JobInput input;
  // Trimmed before the test, so a name made of spaces counts as empty, and it is the trimmed text
  // that gets stored.
  input.name = trim_unicode(request.name);
  if (input.name.empty()) {
    return invalid("Donnez un nom à cette tâche.");
  }
  // Measured after trimming, so surrounding spaces do not use up the limit: 120 characters pass,
  // 121 are refused.
  if (count_characters(input.name) > kMaxNameCharacters) {
    return invalid("Le nom de la tâche est trop long (120 caractères maximum).");
  }
  input.source_path = trim_unicode(request.source_path);
  if (input.source_path.empty()) {
    return invalid("Choisissez le dossier à sauvegarder.");
  }
  input.destination_path = trim_unicode(request.destination_path);
  if (input.destination_path.empty()) {
    return invalid("Choisissez l'emplacement où copier les fichiers.");
  }
  return input;
}

}  // namespace

std::optional<SaveBackupJobRequest> save_request_from_json(const Json& value) {
  auto request = codec::decode<SaveBackupJobRequest>(value);
  // The decoder's reason is dropped; a caller learns only that the payload did not fit.
  return request ? std::optional(std::move(*request)) : std::nullopt;
}

CommandResult<JobInput> validate_job(const SaveBackupJobRequest& request) {
  // Texts come first, then the type, the folders, the schedule and the filters. The folder check
  // thus works on trimmed, non-empty paths, and nothing touches the disk for a payload already
  // refused on its texts or type.
  auto input = validate_texts(request);
  if (!input) {
    return input;
  }
  const auto type = parse_backup_type(request.backup_type);
  if (!type) {
    return invalid(type.error());
  }
  input->backup_type = *type;
  if (auto paths = check_paths(input->source_path, input->destination_path); !paths) {
    // Goes through the engine's error record rather than invalid(), so the answer keeps the
    // engine's own code.
    return tl::unexpected(CommandError::from_record(to_error_record(paths.error())));
  }
  auto schedule = validate_schedule(request.schedule);
  if (!schedule) {
    return tl::unexpected(schedule.error());
  }
  input->schedule = *schedule;
  if (auto filter = validate_filter(request.filters); !filter) {
    return tl::unexpected(filter.error());
  }
  // Copied from the request: the filter check only accepts or refuses, and changes nothing.
  input->filters = request.filters;
  if (request.destination_id) {
    // An id of nothing but spaces is treated as absent.
    if (auto id = trim_unicode(*request.destination_id); !id.empty()) {
      input->destination_id = std::move(id);
    }
  }
  // The defaults do not look at any stored job. Updates pass through here too, so a payload that
  // omits is_enabled stores the job as enabled, and one that omits watch_enabled stores it as not
  // watched.
  input->is_enabled = request.is_enabled.value_or(true);
  input->watch_enabled = request.watch_enabled.value_or(false);
  return input;
}

Json job_view(const BackupJob& job, const JobDerived& derived) {
  std::optional<std::string> next;
  if (derived.next_run_at) {
    next = format_timestamp(*derived.next_run_at);
  }
  // Aggregate initialisation: the job fills the base part, then the three values follow in the
  // order BackupJobView declares them. The two booleans could be swapped without a compile error.
  return codec::encode(BackupJobView{job, next, derived.is_running, derived.is_watching});
}

namespace {

constexpr const char* kBeingChangedText =
    "Cette tâche est déjà en cours de modification : réessayez dans un instant.";

// Holds the job in the registry of running backups while it is changed or deleted: a run of it
// cannot start meanwhile, and the change is refused while one runs.
class JobClaim {
 public:
  // Expects the hold to be in place already; this object's part is to give it back on whichever
  // path the caller leaves by.
  JobClaim(AppState& state, int64_t job_id) : state_(state), job_id_(job_id) {}
  ~JobClaim() { state_.runs.remove(job_id_); }
  JobClaim(const JobClaim&) = delete;
  JobClaim& operator=(const JobClaim&) = delete;

 private:
  AppState& state_;
  int64_t job_id_;
};

// `message` tells that the job runs; another change of it under way has its own refusal.
CommandResult<std::unique_ptr<JobClaim>> claim_idle_job(AppState& state, int64_t job_id,
                                                        const char* message) {
  // Must succeed before a JobClaim exists. On failure none is built, so the present holder's entry
  // is left untouched.
  if (!state.runs.try_hold_for_edit(job_id)) {
    return tl::unexpected(CommandError::conflict(
        state.runs.holder(job_id) == RunningRuns::Holder::edit ? kBeingChangedText : message));
  }
  return std::make_unique<JobClaim>(state, job_id);
}

CommandResult<Json> reread_view(AppState& state, int64_t job_id) {
  // The view is built only if the row could be loaded; otherwise the load error is passed on.
  return load_job(state.db, job_id).map([&](const BackupJob& job) {
    return describe_job(state, job);
  });
}

// A reference after now was stamped while the clock ran ahead: taken as the moment it was first
// seen, the same at every later pass of this process (taking each pass's own now would keep the
// next start forever an interval away), with one warning line.
Instant instant_noticed(const DbPool& pool, int64_t job_id, const std::string& stamp,
                        Instant stamped, Instant now) {
  static std::mutex mutex;
  // Keyed by the stamp as stored, while `stamped`, its parsed form, serves only the warning text.
  // Entries are not removed, so each pair of job and stamp warns once per process.
  static std::map<std::pair<int64_t, std::string>, Instant> noticed;
  {
    // Covers the lookup and insertion alone; the warning is written after the lock is released.
    const std::lock_guard lock(mutex);
    const auto [found, added] = noticed.try_emplace({job_id, stamp}, now);
    if (!added) {
      return found->second;
    }
  }
  write_log(pool, job_id, std::nullopt, log_level::kWarning,
            "La dernière sauvegarde réussie est datée du " +
                french_date_time(stamped, local_zone()) +
                ", dans le futur : l'horloge était sans doute en avance. Cette date est prise pour "
                "maintenant pour la planification.");
  return now;
}

}  // namespace

Instant reference_instant(const DbPool& pool, const BackupJob& job) {
  const auto last_end = last_success_end(pool, job.id);
  // Falls back to the creation time both when the query fails and when no run has succeeded yet.
  const std::string taken = last_end && *last_end ? **last_end : job.created_at;
  const Instant now = now_utc();
  // An unreadable text gives now itself, which is not later than now and so raises no warning.
  const Instant reference = parse_timestamp(taken).value_or(now);
  return reference > now ? instant_noticed(pool, job.id, taken, reference, now) : reference;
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
  // Also true while an edit claim holds the job, which is why update_backup_job lets go of its
  // claim before building the view.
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
  // Every stored job counts as another one here, as the new job has no id to exclude.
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
  // Before the reread, so that is_watching in the answer reflects the setting just saved.
  apply_watch_setting(state, *job_id);
  return reread_view(state, *job_id);
}

CommandResult<Json> update_backup_job(AppState& state, int64_t job_id,
                                      const SaveBackupJobRequest& payload) {
  // Held through validation, checks and the write. Each early return below releases it through the
  // destructor.
  auto claim = claim_idle_job(
      state, job_id, "Cette tâche est en cours d'exécution : arrêtez-la avant de la modifier.");
  if (!claim) {
    return tl::unexpected(claim.error());
  }
  auto input = validate_job(payload);
  if (!input) {
    return tl::unexpected(input.error());
  }
  // The loaded job is not used; this settles that it exists before its destination is judged.
  if (auto job = load_job(state.db, job_id); !job) {
    return tl::unexpected(job.error());
  }
  // Passing the job's own id lets it keep the destination it already has.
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

CommandResult<Json> set_backup_job_enabled(AppState& state, int64_t job_id, bool enabled) {
  // Runs without a claim, so switching is not refused during a run.
  if (auto changed = set_job_enabled_row(state.db, job_id, enabled); !changed) {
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
  // Gives not_found for a missing job and keeps the name for the log line written once the row is
  // gone.
  auto job = load_job(state.db, job_id);
  if (!job) {
    return tl::unexpected(job.error());
  }
  // Done while the row still exists: a failure here leaves the job stored.
  if (auto removed = remove_watch(state, job_id); !removed) {
    return removed;
  }
  if (auto deleted = delete_job_row(state.db, job_id); !deleted) {
    return tl::unexpected(deleted.error());
  }
  // Carries no job id, since the job no longer exists by now.
  write_log(state.db, std::nullopt, std::nullopt, log_level::kInfo,
            "Tâche « " + job->name + " » supprimée.");
  return {};
}

}  // namespace kesto
