// One restore from its request to its answer: the checks, the restore_runs row, the engine, the
// progress events, the log lines and the notification.
#include <algorithm>
#include <filesystem>
#include <set>

#include "app/app_state.h"
#include "app/events.h"
#include "app/jobs/jobs.h"
#include "app/logs/logs.h"
#include "app/restore/restore.h"
#include "app/restore/restore_store_internal.h"
#include "app/runs/job_disks.h"
#include "app/settings/settings.h"
#include "app/text.h"
#include "core/restore.h"
#include "core/scan.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using EngineResult = tl::expected<RestoreReport, EngineError>;

constexpr const char* kWorkerLost = "La restauration s'est interrompue de façon inattendue.";

// The request once its own fields are read: what needs no database and no disk.
struct Choices {
  std::string target;
  ConflictRule conflict = ConflictRule::keep_both;
  bool verify = true;
};

struct RestoreContext {
  AppState& state;
  const BackupJob& job;
  int64_t run_id;
  int64_t restore_id;
  uint64_t files_requested;
};

CommandResult<Choices> read_choices(const RestoreFilesRequest& request) {
  Choices choices;
  choices.target = trim_unicode(request.target_path);
  if (choices.target.empty()) {
    return tl::unexpected(
        CommandError::invalid_input("Choisissez le dossier où restaurer les fichiers."));
  }
  if (request.conflict) {
    const auto rule = parse_conflict_rule(*request.conflict);
    if (!rule) {
      return tl::unexpected(
          CommandError::invalid_input("Règle de conflit inconnue : " + *request.conflict));
    }
    choices.conflict = *rule;
  }
  choices.verify = request.verify.value_or(true);
  return choices;
}

bool is_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

// A folder as the job's folder checks see it: absolute, links followed down to its deepest
// existing ancestor, the missing names appended.
std::optional<fs::path> resolve_like_job_folders(const fs::path& folder) {
  auto resolved = resolve_destination(folder);
  return resolved ? std::optional(std::move(*resolved)) : std::nullopt;
}

// Compared after resolution, so that a link into the folder (or a folder reached through a link)
// is caught; as written when either side cannot be resolved.
bool lies_within(const fs::path& target, const std::optional<fs::path>& resolved_target,
                 const fs::path& folder) {
  const auto resolved_folder = resolve_like_job_folders(folder);
  if (resolved_target && resolved_folder) {
    return is_within(*resolved_target, *resolved_folder);
  }
  return is_within(target, folder);
}

constexpr std::string_view kInStore =
    "cet emplacement se trouve dans le dossier de sauvegarde d'une tâche : rien n'y est restauré";
constexpr std::string_view kInDataFolder =
    "cet emplacement se trouve dans le dossier de données de l'application : rien n'y est "
    "restauré";

// Where folder lies below the target, in slash form; nothing when it does not, or when either
// cannot be resolved.
std::optional<std::string> below_target(const std::optional<fs::path>& resolved_target,
                                        const fs::path& folder) {
  const auto resolved_folder = resolve_like_job_folders(folder);
  if (!resolved_target || !resolved_folder || !is_within(*resolved_folder, *resolved_target)) {
    return std::nullopt;
  }
  return resolved_folder->lexically_relative(*resolved_target).generic_string();
}

// Any job's destination, not only the restored one: a later mirror run of that job would delete
// whatever the restore put there, and a stored copy overwritten by an old version would no longer
// match its catalogue. The application's data folder holds the accounts' database: a restore into
// it could replace that database. A target inside one of them is refused; one of them inside the
// target becomes a folder that no entry may land in. Answers those folders.
CommandResult<std::vector<ProtectedFolder>> check_target(const AppState& state,
                                                         const BackupJob& restored_job,
                                                         const fs::path& target) {
  auto jobs = load_jobs(state.db);
  if (!jobs) {
    return tl::unexpected(jobs.error());
  }
  jobs->push_back(restored_job);  // in case it was deleted since it was read
  const auto resolved_target = resolve_like_job_folders(target);
  std::vector<ProtectedFolder> protected_folders;
  const fs::path data = data_folder(state.db);
  if (lies_within(target, resolved_target, data)) {
    return tl::unexpected(CommandError::invalid_input(
        "Choisissez un dossier situé en dehors du dossier de données de l'application."));
  }
  if (auto below = below_target(resolved_target, data)) {
    protected_folders.push_back({std::move(*below), std::string(kInDataFolder)});
  }
  for (const BackupJob& job : *jobs) {
    if (job.destination_path.empty()) {
      continue;
    }
    if (lies_within(target, resolved_target, job.destination_path)) {
      return tl::unexpected(CommandError::invalid_input(
          "Choisissez un dossier situé en dehors du support de sauvegarde."));
    }
    if (auto below = below_target(resolved_target, job.destination_path)) {
      protected_folders.push_back({std::move(*below), std::string(kInStore)});
    }
  }
  return protected_folders;
}

CommandResult<std::vector<RestoreEntry>> select_entries(const DbPool& pool, int64_t run_id,
                                                        const std::vector<std::string>& wanted) {
  auto entries = restore_store::read_entries(pool, run_id);
  if (!entries) {
    return entries;
  }
  if (!wanted.empty()) {
    const std::set<std::string, std::less<>> paths(wanted.begin(), wanted.end());
    std::erase_if(*entries,
                  [&](const RestoreEntry& entry) { return !paths.contains(entry.file_path); });
  }
  if (entries->empty()) {
    return tl::unexpected(
        CommandError::invalid_input("Aucun fichier sélectionné pour la restauration."));
  }
  return std::move(*entries);
}

void log_restore(const RestoreContext& restore, std::string_view level, std::string_view message) {
  write_log(restore.state.db, restore.job.id, restore.run_id, level, message);
}

// The job and run that the final lines name: those of the row now, so that the lines of a restore
// whose job (or restore point) was deleted meanwhile are kept, without them.
struct LogOwner {
  std::optional<int64_t> job_id;
  std::optional<int64_t> run_id;
};

LogOwner log_owner(const RestoreContext& restore) {
  auto row = restore_store::read_restore_run(restore.state.db, restore.restore_id);
  if (!row || !*row) {
    return {};
  }
  return {(*row)->job_id, (*row)->source_run_id};
}

void emit_progress(const RestoreContext& restore, const RestoreCounts& counts) {
  restore.state.events.emit(event_names::kRestoreProgress,
                            codec::encode(RestoreProgress{
                                .restore_id = restore.restore_id,
                                .files_restored = counts.files_restored,
                                .files_skipped = counts.files_skipped,
                                .files_missing = counts.files_missing,
                                .files_corrupted = counts.files_corrupted,
                                .bytes_restored = counts.bytes_restored,
                                .files_requested = restore.files_requested,
                            }));
}

// restore_entries on the calling thread, which is already a blocking-pool thread (the command's):
// a second pool thread to wait for would only hold one more. Nothing when the engine did not
// return.
std::optional<EngineResult> run_engine(const RestoreContext& restore, const RestoreRequest& request,
                                       FailureLog& failures) {
  const std::atomic<bool> cancel{false};  // no command stops a restore
  const RestoreProgressSink on_progress = [&](const RestoreCounts& counts) {
    emit_progress(restore, counts);
  };
  struct Active {
    std::atomic<int>& count;
    explicit Active(std::atomic<int>& c) : count(c) { count += 1; }
    ~Active() { count -= 1; }
  } active(restore.state.active_restores);
  try {
    return restore_entries(request, cancel, on_progress, failures);
  } catch (...) {
    return std::nullopt;
  }
}

// Entries that were neither restored, skipped, missing nor corrupted could not be written.
uint64_t failed_entries(const RestoreContext& restore, const RestoreCounts& counts) {
  const uint64_t accounted =
      counts.files_restored + counts.files_skipped + counts.files_missing + counts.files_corrupted;
  const uint64_t unaccounted =
      restore.files_requested > accounted ? restore.files_requested - accounted : 0;
  return std::max(counts.files_failed, unaccounted);
}

void log_failures(const RestoreContext& restore, const LogOwner& owner,
                  const FailureLog& failures) {
  write_log_batch(restore.state.db, owner.job_id, owner.run_id, log_level::kWarning,
                  failures.messages());
}

// Entries that did not come back: stored copies missing or altered, copies not written.
uint64_t not_restored(const RestoreCounts& counts, uint64_t failed) {
  return counts.files_missing + counts.files_corrupted + failed;
}

void notify_finished(const RestoreContext& restore, const RestoreCounts& counts, uint64_t failed) {
  if (!current_settings(restore.state).notify_on_success) {
    return;
  }
  const std::string restored = std::to_string(counts.files_restored) + " fichier(s) restauré(s)";
  const uint64_t missed = not_restored(counts, failed);
  if (missed == 0) {
    restore.state.shell.show_notification("Restauration terminée", restored + ".");
    return;
  }
  restore.state.shell.show_notification(
      "Restauration incomplète", restored + ", " + std::to_string(missed) + " non restauré(s).");
}

CommandResult<RestoreRun> read_back(const RestoreContext& restore) {
  auto row = restore_store::read_restore_run(restore.state.db, restore.restore_id);
  if (!row) {
    return tl::unexpected(row.error());
  }
  if (!*row) {
    return tl::unexpected(CommandError::not_found("Cette restauration n'existe plus."));
  }
  return std::move(**row);
}

// The row ends failed with message; the error line and the failure lines follow.
CommandResult<void> end_failed(const RestoreContext& restore, const std::string& message,
                               const FailureLog& failures) {
  if (auto marked = restore_store::mark_failed(restore.state.db, restore.restore_id, message);
      !marked) {
    return marked;
  }
  const LogOwner owner = log_owner(restore);
  write_log(restore.state.db, owner.job_id, owner.run_id, log_level::kError,
            "Restauration échouée : " + message);
  log_failures(restore, owner, failures);
  return {};
}

// Nothing came back, no file restored and none kept in place: every stored copy was altered or
// gone, or the target refused every file. The row says so with the first failure, as an error of
// the whole restore would.
CommandResult<RestoreRun> fail_nothing_restored(const RestoreContext& restore,
                                                const FailureLog& failures) {
  const auto lines = failures.messages();
  const std::string message =
      lines.empty() ? std::string("Aucun fichier n'a pu être restauré.") : lines.front();
  if (auto ended = end_failed(restore, message, failures); !ended) {
    return tl::unexpected(ended.error());
  }
  return read_back(restore);
}

CommandResult<RestoreRun> succeed(const RestoreContext& restore, const RestoreReport& report,
                                  const FailureLog& failures) {
  const RestoreCounts& counts = report.counts;
  if (restore.files_requested > 0 && counts.files_restored == 0 && counts.files_skipped == 0) {
    return fail_nothing_restored(restore, failures);
  }
  const uint64_t failed = failed_entries(restore, counts);
  if (auto marked = restore_store::mark_success(restore.state.db, restore.restore_id, report);
      !marked) {
    return tl::unexpected(marked.error());
  }
  const LogOwner owner = log_owner(restore);
  write_log(restore.state.db, owner.job_id, owner.run_id,
            failed == 0 ? log_level::kSuccess : log_level::kWarning,
            "Restauration terminée : " + std::to_string(counts.files_restored) + " restauré(s), " +
                std::to_string(counts.files_skipped) + " conservé(s), " +
                std::to_string(counts.files_missing) + " introuvable(s), " +
                std::to_string(counts.files_corrupted) + " altéré(s).");
  log_failures(restore, owner, failures);
  notify_finished(restore, counts, failed);
  return read_back(restore);
}

// The row ends failed with the user's message, whatever stopped it.
CommandError fail(const RestoreContext& restore, CommandError error, const FailureLog& failures) {
  if (auto ended = end_failed(restore, error.message, failures); !ended) {
    return ended.error();
  }
  return error;
}

CommandResult<RestoreRun> perform_restore(const RestoreContext& restore, RestoreRequest request) {
  log_restore(restore, log_level::kInfo,
              "Restauration de " + std::to_string(restore.files_requested) + " fichier(s) vers " +
                  request.target_root.string() + ".");
  request.part_tag = new_restore_part_tag();
  RestorePartJournal journal(data_folder(restore.state.db), restore.restore_id, request.part_tag);
  request.before_part = [&journal](const fs::path& part) { journal.record(part); };
  FailureLog failures(FailureLog::Wording::restore);
  const auto result = run_engine(restore, request, failures);
  if (!result) {
    return tl::unexpected(fail(restore, CommandError::internal(kWorkerLost), failures));
  }
  if (!*result) {
    const CommandError error = CommandError::from_record(to_error_record(result->error()));
    return tl::unexpected(fail(restore, error, failures));
  }
  return succeed(restore, **result, failures);
}

}  // namespace

CommandResult<RestoreRun> restore_files(AppState& state, const RestoreFilesRequest& request) {
  const auto choices = read_choices(request);
  if (!choices) {
    return tl::unexpected(choices.error());
  }
  const auto loaded = restore_store::load_job_of_run(state.db, request.run_id);
  if (!loaded) {
    return tl::unexpected(loaded.error());
  }
  // The job's folders follow its disk when it came back elsewhere.
  const BackupJob job = locate_job_disks(state, *loaded).job;
  if (!is_folder(job.destination_path)) {
    return tl::unexpected(CommandError{
        "destination_unavailable",
        "Le support de sauvegarde " + job.destination_path +
            " n'est pas accessible. Rebranchez le disque ou reconnectez le partage réseau.",
        std::nullopt});
  }
  auto protected_folders = check_target(state, job, choices->target);
  if (!protected_folders) {
    return tl::unexpected(protected_folders.error());
  }
  auto entries = select_entries(state.db, request.run_id, request.file_paths);
  if (!entries) {
    return tl::unexpected(entries.error());
  }
  const uint64_t requested = entries->size();
  const auto restore_id = restore_store::insert_restore_run(state.db, job.id, request.run_id,
                                                            choices->target, requested);
  if (!restore_id) {
    return tl::unexpected(restore_id.error());
  }
  RestoreRequest engine_request{job.destination_path, choices->target,
                                std::move(*entries),  choices->conflict,
                                choices->verify,      std::move(*protected_folders)};
  return perform_restore(RestoreContext{state, job, request.run_id, *restore_id, requested},
                         std::move(engine_request));
}

}  // namespace kesto
