// One backup run from its start to its answer.
#include "app/runs/runs.h"

#include <malloc.h>

#include <memory>
#include <unordered_set>

#include "app/app_state.h"
#include "app/destinations/destinations.h"
#include "app/events.h"
#include "app/jobs/jobs.h"
#include "app/logs/logs.h"
#include "app/runs/failure_streak_internal.h"
#include "app/runs/job_disks.h"
#include "app/runs/job_volumes.h"
#include "app/runs/progress_ticker_internal.h"
#include "app/runs/runs_store_internal.h"
#include "app/settings/settings.h"
#include "app/text.h"
#include "app/watch/watch.h"
#include "core/engine_error.h"
#include "core/versions.h"

namespace kesto {
namespace {

using EngineResult = tl::expected<BackupOutcome, EngineError>;

constexpr int64_t kMinCatalogsKept = 2;

// Said of what a run replaced while the store keeps the earlier contents.
constexpr std::string_view kVersionsKeptText = " Les versions précédentes restent restaurables.";
constexpr int64_t kMinRunsKept = 10;

struct RunContext {
  AppState& state;
  const BackupJob& job;
  int64_t run_id;
  TriggerSource trigger;
  const AppSettings& settings;
  std::shared_ptr<std::atomic<bool>> cancel;
  uint64_t changes_before;  // the watcher's changes reported before the run started
  std::optional<uint64_t> confirmed_deletions;
  // The volumes the two folders should be on (job_disks.h); none when nothing tells.
  std::optional<VolumeId> expected_source;
  std::optional<VolumeId> expected_destination;
};

// What the FailureLog held when the engine was done.
struct Failures {
  std::vector<std::string> messages;
  std::vector<std::string> subjects;  // the paths of the messages
  uint64_t overflow = 0;
  uint64_t total() const { return messages.size() + overflow; }
};

std::string_view trigger_label(TriggerSource trigger) {
  switch (trigger) {
    case TriggerSource::manual:
      return "lancée manuellement";
    case TriggerSource::schedule:
      return "planifiée";
    case TriggerSource::watch:
      return "déclenchée par la surveillance";
  }
  return "";
}

void log_run(const RunContext& run, std::string_view level, std::string_view message) {
  write_log(run.state.db, run.job.id, run.run_id, level, message);
}

void emit_finished(const RunContext& run, std::string_view status,
                   const std::optional<std::string>& error) {
  run.state.events.emit(
      event_names::kBackupFinished,
      codec::encode(BackupFinished{run.job.id, run.run_id, std::string(status), error}));
}

// Writes the run row of a job already registered, and fills its run id in.
CommandResult<int64_t> insert_run_row(AppState& state, const BackupJob& job,
                                      TriggerSource trigger) {
  auto run_id = runs_store::insert_run(state.db, job.id, job.backup_type, trigger_name(trigger));
  if (!run_id) {
    return tl::unexpected(run_id.error());
  }
  state.runs.set_run_id(job.id, *run_id);
  return *run_id;
}

// What a run compares its source with: the catalogue of the base run chosen for the job's type
// and, for a mirror run, what the job's other restore points hold beyond it, so that a job that
// became a mirror also sweeps what it stored as another type.
struct Bases {
  BaseCatalog catalog;
  std::vector<std::string> earlier_stored;
  // What the store holds: the base when it is the newest restore point, else that point's
  // catalogue (`held`); the older points are asked path by path.
  bool base_is_newest = false;
  BaseCatalog held;
  std::optional<int64_t> newest;
  // What runs that ended early since the newest point placed in the store.
  BaseCatalog placed;
};

CommandResult<Bases> read_bases(const RunContext& run) {
  auto base_run = runs_store::choose_base_run(run.state.db, run.job.id, run.job.backup_type);
  if (!base_run) {
    return tl::unexpected(base_run.error());
  }
  Bases bases;
  if (*base_run) {
    auto catalog = runs_store::read_base_catalog(run.state.db, **base_run);
    if (!catalog) {
      return tl::unexpected(catalog.error());
    }
    bases.catalog = std::move(*catalog);
  }
  auto newest = runs_store::newest_point(run.state.db, run.job.id);
  if (!newest) {
    return tl::unexpected(newest.error());
  }
  bases.newest = *newest;
  bases.base_is_newest = *base_run && *newest && **base_run == **newest;
  if (!bases.base_is_newest && *newest) {
    auto held = runs_store::read_base_catalog(run.state.db, **newest);
    if (!held) {
      return tl::unexpected(held.error());
    }
    bases.held = std::move(*held);
  }
  auto placed = runs_store::read_placed(run.state.db, run.job.id, *newest);
  if (!placed) {
    return tl::unexpected(placed.error());
  }
  bases.placed = std::move(*placed);
  if (run.job.backup_type == BackupType::mirror) {
    auto earlier = runs_store::earlier_stored_paths(run.state.db, run.job.id, *base_run);
    if (!earlier) {
      return tl::unexpected(earlier.error());
    }
    bases.earlier_stored = std::move(*earlier);
  }
  return bases;
}

// A run that cannot reach its engine's verdict (its base unreadable, its worker gone) is closed as
// failed, so that the history never keeps a run that looks as if it were still going on.
CommandError abandon_run(const RunContext& run, CommandError error) {
  (void)runs_store::mark_ended_early(run.state.db, run.run_id, "failed", error.message);
  log_run(run, log_level::kError, error.message);
  emit_finished(run, "failed", error.message);
  return error;
}

// backup_folder on the calling thread, which is already a blocking-pool thread (the command's or
// the scheduler pass's): handing the work to a second pool thread and waiting for it would hold two
// threads per run, and a pool full of waiting callers would never start their workers. Nothing
// when the engine did not return.
std::optional<EngineResult> run_engine(const BackupRequest& request,
                                       const std::atomic<bool>& cancel, RunProgress& progress,
                                       FailureLog& failures, Catalog& placed) {
  try {
    return backup_folder(request, cancel, progress, failures, system_env(), &placed);
  } catch (...) {
    return std::nullopt;
  }
}

void log_failures(const RunContext& run, const Failures& failures) {
  write_log_batch(run.state.db, run.job.id, run.run_id, log_level::kWarning, failures.messages);
}

// A success that ends no failure streak: a run the user started answers as notify_on_success
// says; a scheduled or watch-triggered one only when the user also asked for every success, since
// an hourly job would otherwise notify 24 times a day.
void notify_success(const RunContext& run, const RunCounters& counters, const Failures& failures) {
  const bool asked = run.trigger == TriggerSource::manual || run.settings.notify_every_success;
  if (!run.settings.notify_on_success || !asked) {
    return;
  }
  const std::string copied = french_count(counters.files_copied);
  if (failures.total() == 0) {
    run.state.shell.show_notification("Sauvegarde terminée",
                                      run.job.name + " : " + copied + " fichier(s) copié(s).");
    return;
  }
  run.state.shell.show_notification("Sauvegarde terminée avec des avertissements",
                                    run.job.name + " : " + copied + " fichier(s) copié(s), " +
                                        french_count(failures.total()) + " non sauvegardé(s).");
}

// What the desktop is told of the end of a run (`error`: the message of a failed run, none on
// success). A job that keeps failing is announced at the first failure of its streak, then once a
// day with the count of attempts, not at every retry of the scheduler: people switch noisy alerts
// off and then miss the failure that matters. Its first success afterwards says it recovered,
// instead of the usual notice. A run the user started always gets its answer. When the streak
// cannot be read, the run notifies as if it stood alone: one notice too many rather than a
// silent failure.
void notify_run_end(const RunContext& run, const std::optional<std::string>& error,
                    const RunCounters& counters, const Failures& failures) {
  const Instant now = now_utc();
  if (error) {
    const auto streak = failure_streak::add_failure(run.state.db, run.job.id, now);
    const bool manual = run.trigger == TriggerSource::manual;
    if (!run.settings.notify_on_failure ||
        (streak && !failure_streak::deserves_notice(*streak, manual))) {
      return;
    }
    run.state.shell.show_notification(
        "Échec de sauvegarde",
        failure_streak::failure_text(run.job.name, *error,
                                     streak.value_or(failure_streak::add_run({}, now))));
    (void)failure_streak::mark_notified(run.state.db, run.job.id, now);
    return;
  }
  const auto ended = failure_streak::end(run.state.db, run.job.id, now);
  if (!ended || ended->failed_runs == 0) {
    notify_success(run, counters, failures);
    return;
  }
  if (ended->notified_at || run.settings.notify_on_success) {
    run.state.shell.show_notification(
        "Sauvegarde rétablie",
        failure_streak::recovery_text(run.job.name, *ended, failures.total()));
  }
}

void save_catalog(const RunContext& run, const Catalog& catalog) {
  if (catalog.empty()) {
    return;
  }
  if (auto saved = runs_store::insert_catalog(run.state.db, run.run_id, catalog); !saved) {
    log_run(run, log_level::kWarning,
            "Catalogue non enregistré : la prochaine sauvegarde recopiera tout. (" +
                saved.error().log_text() + ")");
  }
}

// What a run that ended early had put in place, so that the next run does not copy it again (a
// first backup of a large disk resumes where a full disk or an unplug stopped it). Never a restore
// point: its run did not succeed.
void save_placed(const RunContext& run, const Catalog& placed) {
  if (!placed.empty()) {
    (void)runs_store::insert_catalog(run.state.db, run.run_id, placed);
  }
}

void log_summary(const RunContext& run, const RunCounters& counters, const Failures& failures) {
  log_run(run, log_level::kSuccess,
          "Sauvegarde terminée : " + std::to_string(counters.files_copied) + " copié(s), " +
              std::to_string(counters.files_skipped) + " inchangé(s), " +
              std::to_string(counters.files_deleted) + " supprimé(s), " +
              std::to_string(counters.files_filtered) + " ignoré(s).");
  log_failures(run, failures);
  if (failures.overflow > 0) {
    log_run(run, log_level::kWarning,
            std::to_string(failures.overflow) + " autre(s) fichier(s) en erreur, non détaillé(s).");
  }
}

// The contents of the store's version area that no restore point of the job lists any more. The
// area is read first: most stores keep few versions, and none without them.
void drop_unlisted_versions(const DbPool& db, int64_t job_id, const std::string& store) {
  const std::vector<HeldVersion> held = held_versions(store);
  if (held.empty()) {
    return;
  }
  std::unordered_set<std::string> digests;
  for (const HeldVersion& version : held) {
    digests.insert(version.digest.hex());
  }
  const auto listed = runs_store::listed_among(db, job_id, digests);
  if (!listed || !*listed) {
    return;  // unknown, or a job deleted meanwhile, whose store is left as it is: all stays
  }
  // A content that a run of the job moved in since the area was read is kept: it was not asked
  // about.
  sweep_versions(store, [&](const Digest& digest) {
    const std::string hex = digest.hex();
    return !digests.contains(hex) || (*listed)->contains(hex);
  });
}

// After the answer: the catalogues and runs beyond what the settings keep go, then what the run
// wrote moves from the database's journal into its file (a commit would otherwise do it once the
// journal is large). The retention never touches the newest catalogues, so a run that starts
// meanwhile keeps its base.
void tidy_after_answer(const RunContext& run) {
  run.state.after_answers.spawn(
      [db = run.state.db, job_id = run.job.id, store = run.job.destination_path,
       keep_catalogs = std::max<int64_t>(run.settings.catalog_retention_runs, kMinCatalogsKept),
       keep_runs = std::max<int64_t>(run.settings.run_history_limit, kMinRunsKept)] {
        runs_store::apply_retention(db, job_id, keep_catalogs, keep_runs);
        drop_unlisted_versions(db, job_id, store);
        if (auto connection = db.acquire()) {
          (void)(*connection)->execute("PRAGMA wal_checkpoint(PASSIVE)");
        }
      });
}

// The watcher forgets what the run saved; a file that could not be saved stays pending. Beyond the
// failure lines held, the failed files are unknown, so everything stays.
void forget_saved_changes(const RunContext& run, const Failures& failures) {
  if (failures.overflow > 0) {
    return;
  }
  clear_pending_changes(run.state, run.job.id, run.changes_before, failures.subjects);
}

// A run that stored nothing and kept nothing while files failed has saved nothing at all (its
// destination refuses every write, say): it is no success, whatever the engine's verdict.
bool saved_nothing(const BackupOutcome& outcome, const Failures& failures) {
  const RunCounters& counters = outcome.counters;
  return failures.total() > 0 && counters.files_copied == 0 && counters.files_skipped == 0;
}

// Ends such a run as failed with the text of its first failure.
CommandResult<RunView> fail_nothing_saved(const RunContext& run, const BackupOutcome& outcome,
                                          const Failures& failures) {
  const std::string message = failures.messages.empty() ? "Aucun fichier n'a pu être sauvegardé."
                                                        : failures.messages.front();
  const CommandError record{"io", message, std::nullopt};
  (void)runs_store::store_progress(run.state.db, run.run_id, outcome.counters);
  (void)runs_store::store_files_failed(run.state.db, run.run_id, failures.total());
  if (auto marked = runs_store::mark_ended_early(run.state.db, run.run_id, "failed", message);
      !marked) {
    return tl::unexpected(marked.error());
  }
  log_run(run, log_level::kError, message);
  log_failures(run, failures);
  notify_run_end(run, message, RunCounters{}, failures);
  emit_finished(run, "failed", message);
  return tl::unexpected(record);
}

// What the next run checks and tells: the volumes found under the two folders, and the files of a
// mirror's store that it left because the job never stored them.
void record_volumes(const RunContext& run, const BackupOutcome& outcome) {
  record_job_volumes(run.state.db, run.job.id, run.job.source_path, run.job.destination_path,
                     {outcome.source_volume, outcome.destination_volume});
  if (outcome.files_left > 0) {
    log_run(run, log_level::kInfo,
            std::to_string(outcome.files_left) +
                " fichier(s) de la destination laissé(s) en place : cette tâche ne les a jamais "
                "sauvegardés.");
  }
}

// What the user should know of what the run replaced: many files rewritten at once (a program
// encrypting the folder, a sync gone wrong), and stored copies that gave way to a folder or a file
// of the same name.
void log_changes(const RunContext& run, const BackupOutcome& outcome) {
  const std::string_view kept = run.settings.keep_versions ? kVersionsKeptText : "";
  if (is_mass_overwrite(outcome.files_overwritten, outcome.counters.files_scanned)) {
    log_run(run, log_level::kWarning,
            mass_overwrite_text(outcome.files_overwritten, run.settings.keep_versions));
  }
  if (outcome.files_displaced > 0 && run.job.backup_type != BackupType::mirror) {
    log_run(run, log_level::kInfo,
            std::to_string(outcome.files_displaced) +
                " fichier(s) de la sauvegarde remplacé(s) par un dossier ou un fichier du même "
                "nom." +
                std::string(kept));
  }
}

CommandResult<RunView> succeed(const RunContext& run, const BackupOutcome& outcome,
                               const Failures& failures) {
  save_catalog(run, outcome.catalog);
  if (auto marked = runs_store::mark_success(run.state.db, run.run_id, outcome); !marked) {
    return tl::unexpected(marked.error());
  }
  (void)runs_store::store_files_failed(run.state.db, run.run_id, failures.total());
  (void)runs_store::store_files_overwritten(run.state.db, run.run_id, outcome.files_overwritten);
  log_summary(run, outcome.counters, failures);
  log_changes(run, outcome);
  record_volumes(run, outcome);
  forget_saved_changes(run, failures);
  tidy_after_answer(run);
  notify_run_end(run, std::nullopt, outcome.counters, failures);
  emit_finished(run, "success", std::nullopt);
  auto view = read_run(run.state.db, run.run_id);
  if (!view) {
    return tl::unexpected(view.error());
  }
  if (!*view) {
    return tl::unexpected(CommandError::not_found("Cette exécution n'existe plus."));
  }
  return std::move(**view);
}

// A run stopped by a full disk says how much it still had to copy, when its walk got to the end.
std::string with_what_was_left(std::string message, const EngineError& error,
                               const RunProgress& progress) {
  const auto* io = error.get_if<EngineError::Io>();
  const uint64_t total = progress.bytes_total.load();
  const uint64_t copied = progress.bytes_copied.load();
  if (io == nullptr || (io->error.value() != ENOSPC && io->error.value() != EDQUOT) ||
      total <= copied) {
    return message;
  }
  return message + " Il restait environ " + french_size(total - copied) + " à copier.";
}

CommandResult<RunView> end_early(const RunContext& run, const EngineError& error,
                                 const Failures& failures, const RunProgress& progress) {
  const bool canceled = error.is<EngineError::Cancelled>();
  const std::string_view status = canceled ? "canceled" : "failed";
  CommandError record = CommandError::from_record(to_error_record(error));
  record.message = with_what_was_left(std::move(record.message), error, progress);
  if (auto marked = runs_store::mark_ended_early(run.state.db, run.run_id, status, record.message);
      !marked) {
    return tl::unexpected(marked.error());
  }
  log_run(run, canceled ? log_level::kInfo : log_level::kError, record.message);
  log_failures(run, failures);
  if (!canceled) {
    notify_run_end(run, record.message, RunCounters{}, failures);
  }
  emit_finished(run, status, record.message);
  return tl::unexpected(record);
}

BackupRequest make_request(const RunContext& run, BaseCatalog base) {
  BackupRequest request;
  request.source = run.job.source_path;
  request.destination = run.job.destination_path;
  request.type = run.job.backup_type;
  request.filter = run.job.filters.value_or(run.settings.filters);
  request.verify_after_write = run.settings.verify_after_write;
  request.always_rehash = run.settings.always_rehash;
  request.base = std::move(base);
  request.catalog_refers_to_base = true;
  request.confirmed_deletions = run.confirmed_deletions;
  request.keep_versions = run.settings.keep_versions;
  return request;
}

// What the job's last successful run found, for the checks against an unplugged disk: its volumes
// and, while its source is the same folder, its number of files; and whether the run before this
// one may have left unfinished copies.
void add_last_success(const RunContext& run, BackupRequest& request) {
  request.source_volume = run.expected_source;
  request.destination_volume = run.expected_destination;
  if (run.expected_source) {
    request.last_run_files = runs_store::last_success_files(run.state.db, run.job.id).value_or(0);
  }
  request.clean_leftovers =
      !runs_store::previous_run_clean(run.state.db, run.job.id, run.run_id).value_or(false);
}

// Warns, once per run, when the destination's volume has less free space than the run should
// write.
class SpaceCheck {
 public:
  explicit SpaceCheck(const RunContext& run)
      : db_(run.state.db),
        job_id_(run.job.id),
        run_id_(run.run_id),
        destination_(run.job.destination_path) {}

  void check(uint64_t to_write) {
    if (to_write == 0 || warned_.exchange(true)) {
      return;
    }
    const auto volume = find_volume(destination_);
    if (!volume || volume->space.available_bytes >= to_write) {
      warned_.store(false);
      return;
    }
    write_log(db_, job_id_, run_id_, log_level::kWarning,
              "Espace libre insuffisant sur la destination : " +
                  french_size(volume->space.available_bytes) + " disponible(s) pour environ " +
                  french_size(to_write) + " à écrire. La sauvegarde risque de ne pas se terminer.");
  }

 private:
  DbPool db_;
  int64_t job_id_;
  int64_t run_id_;
  std::string destination_;
  std::atomic<bool> warned_{false};
};

// Before the run, what it should write is guessed from the job's last success: everything again
// for a full run, as much as last time otherwise. Without one, or for a full run, the walk's total
// tells once it is known (checked on a blocking thread: the tick that tells it must not wait on
// the disk).
ProgressTicker::WalkDone check_space(const RunContext& run,
                                     const std::shared_ptr<SpaceCheck>& space) {
  const auto last = runs_store::last_success_bytes(run.state.db, run.job.id).value_or(std::nullopt);
  const bool full = run.job.backup_type == BackupType::full;
  if (last) {
    space->check(full ? last->total : last->copied);
  }
  if (last && !full) {
    return {};
  }
  return [&state = run.state, space](const RunCounters& counters) {
    if (counters.bytes_total > counters.bytes_copied) {
      state.runtime.spawn_blocking(
          [space, left = counters.bytes_total - counters.bytes_copied] { space->check(left); });
    }
  };
}

// A run whose disk is away ends before the engine, as failed: it would fill the system disk under
// the bare mount point.
CommandResult<RunView> refuse_disk_away(const RunContext& run, const DiskAway& away) {
  std::string message = "Le disque « " + away.label + " » n'est pas branché";
  if (!away.mount_point.empty()) {
    message += " : " + away.mount_point + " n'est qu'un point de montage vide";
  }
  message += ". Rien n'a été copié : branchez le disque puis relancez.";
  const CommandError record{"volume_changed", message, std::nullopt};
  if (auto marked = runs_store::mark_ended_early(run.state.db, run.run_id, "failed", message);
      !marked) {
    return tl::unexpected(marked.error());
  }
  log_run(run, log_level::kError, message);
  notify_run_end(run, message, RunCounters{}, Failures{});
  emit_finished(run, "failed", message);
  return tl::unexpected(record);
}

CommandResult<RunView> perform_run(const RunContext& run, const std::optional<DiskAway>& away) {
  log_run(run, log_level::kInfo,
          "Sauvegarde " + std::string(backup_type_name(run.job.backup_type)) + " démarrée (" +
              std::string(trigger_label(run.trigger)) + ").");
  // A disk whose volume is known is the engine's to check: it says which folder left its disk.
  if (away && away->side == JobSide::destination && !run.expected_destination) {
    return refuse_disk_away(run, *away);
  }
  auto bases = read_bases(run);
  if (!bases) {
    return tl::unexpected(abandon_run(run, bases.error()));
  }
  BackupRequest request = make_request(run, std::move(bases->catalog));
  request.earlier_stored = std::move(bases->earlier_stored);
  request.base_is_newest = bases->base_is_newest;
  request.held = std::move(bases->held);
  request.placed = std::move(bases->placed);
  if (bases->newest) {
    request.older_held = [db = run.state.db, job_id = run.job.id,
                          newest = *bases->newest](std::string_view path) {
      return runs_store::held_entry(db, job_id, newest, path);
    };
  }
  add_last_success(run, request);
  auto progress = std::make_shared<RunProgress>();
  FailureLog failure_log;
  auto space = std::make_shared<SpaceCheck>(run);
  auto ticker =
      ProgressTicker::start(run.state, run.job.id, run.run_id, progress, check_space(run, space));
  Catalog placed;
  auto result = run_engine(request, *run.cancel, *progress, failure_log, placed);
  ticker->stop_and_wait();
  // The catalogue written below may still read the base; otherwise its memory goes first.
  const bool reads_base =
      result && (*result ? (*result)->catalog.refers_to_base() : placed.refers_to_base());
  if (!reads_base) {
    request.base = BaseCatalog{};
  }
  if (!result) {
    return tl::unexpected(abandon_run(
        run, CommandError::internal("La sauvegarde s'est interrompue de façon inattendue.")));
  }
  const Failures failures{failure_log.messages(), failure_log.subjects(), failure_log.overflow()};
  if (!*result) {
    save_placed(run, placed);
    return end_early(run, result->error(), failures, *progress);
  }
  return saved_nothing(**result, failures) ? fail_nothing_saved(run, **result, failures)
                                           : succeed(run, **result, failures);
}

}  // namespace

std::string mass_overwrite_text(uint64_t files, bool versions_kept) {
  return std::to_string(files) + " fichiers modifiés d'un coup : vérifiez le dossier source." +
         std::string(versions_kept ? kVersionsKeptText : "");
}

std::string_view trigger_name(TriggerSource trigger) {
  switch (trigger) {
    case TriggerSource::manual:
      return "manual";
    case TriggerSource::schedule:
      return "schedule";
    case TriggerSource::watch:
      return "watch";
  }
  return "manual";
}

CommandResult<RunView> start_run(AppState& state, int64_t job_id, TriggerSource trigger,
                                 std::optional<uint64_t> confirmed_deletions) {
  // The job is registered before it is read, so that a change or a deletion of the job, which
  // registers it too, cannot slip in between: one of the two is refused.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (!state.runs.try_insert(job_id, {cancel, 0})) {
    return tl::unexpected(CommandError::conflict(
        state.runs.holder(job_id) == RunningRuns::Holder::edit
            ? "Cette tâche est en cours de modification : réessayez dans un instant."
            : "Une sauvegarde de cette tâche est déjà en cours."));
  }
  // The entry goes whatever happens, even if the run throws.
  struct Unregister {
    RunningRuns& runs;
    int64_t job_id;
    ~Unregister() { runs.remove(job_id); }
  } unregister{state.runs, job_id};
  auto loaded = load_job(state.db, job_id);
  if (!loaded) {
    return tl::unexpected(loaded.error());
  }
  // Its folders follow a disk mounted again elsewhere.
  const JobDisks disks = locate_job_disks(state, *loaded, /*held=*/true);
  const BackupJob* job = &disks.job;
  if (!job->is_enabled && trigger != TriggerSource::manual) {
    return tl::unexpected(
        CommandError::conflict("Cette tâche est désactivée : elle ne part pas automatiquement."));
  }
  const AppSettings settings = current_settings(state);
  auto run_id = insert_run_row(state, *job, trigger);
  if (!run_id) {
    return tl::unexpected(run_id.error());
  }
  auto answer = perform_run(
      RunContext{state, *job, *run_id, trigger, settings, std::move(cancel), change_mark(state),
                 trigger == TriggerSource::manual ? confirmed_deletions : std::nullopt,
                 disks.source, disks.destination},
      disks.away);
  // A run of many files leaves its thread's allocator pool holding what the catalogues took; an
  // idle application gives it back.
  ::malloc_trim(0);
  return answer;
}

CommandResult<void> cancel_backup(AppState& state, int64_t job_id) {
  const auto entry = state.runs.find(job_id);
  if (!entry) {
    return tl::unexpected(
        CommandError::not_found("Aucune sauvegarde n'est en cours pour cette tâche."));
  }
  entry->cancel->store(true);
  // A run id of 0: the run row is being written at this very moment.
  const auto run_id = entry->run_id != 0 ? std::optional(entry->run_id) : std::nullopt;
  write_log(state.db, job_id, run_id, log_level::kInfo, "Arrêt demandé par l'utilisateur.");
  return {};
}

}  // namespace kesto
