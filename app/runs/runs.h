// Backup runs: starting one run of a job and carrying it to its end (the run row, the engine, the
// progress ticker and its events, the catalogue, the log lines, retention and the notification),
// cancelling a run, and reading the run history.
//
// start_run does the file work on the calling thread and returns when the run is over: call it
// from a blocking-pool thread, never from a runtime thread (the progress ticker needs those).
// Everything here is safe from any thread; RunningRuns (running_runs.h) is the one shared registry
// and is locked only for a lookup or an update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/jobs/jobs.h"
#include "app/json.h"
#include "app/runs/running_runs.h"

namespace kesto {

struct AppState;
class DbPool;

enum class TriggerSource { manual, schedule, watch };

// "manual", "schedule", "watch": the stored form.
std::string_view trigger_name(TriggerSource trigger);

// What the log and the dashboard say of a run that changed `files` files at once; the earlier
// versions are said restorable only when the store keeps them.
std::string mass_overwrite_text(uint64_t files, bool versions_kept);

// The screens' names for the texts of a run.
inline constexpr std::string_view kRunStatusNames[] = {"running", "success", "failed", "canceled"};
inline constexpr codec::TextNames kRunStatus{"RunStatus", kRunStatusNames};
inline constexpr std::string_view kRunTriggerNames[] = {"manual", "schedule", "watch"};
inline constexpr codec::TextNames kRunTrigger{"RunTrigger", kRunTriggerNames};
inline constexpr std::string_view kFinishedStatusNames[] = {"success", "failed", "canceled"};
inline constexpr codec::TextNames kFinishedStatus{"FinishedStatus", kFinishedStatusNames};

// The times and counters of a run. Negative stored counters read as 0.
struct RunSummary {
  std::string started_at;
  std::optional<std::string> finished_at;
  uint64_t files_scanned = 0;
  uint64_t files_copied = 0;
  uint64_t files_skipped = 0;
  uint64_t files_deleted = 0;
  uint64_t files_filtered = 0;
  uint64_t bytes_copied = 0;
  uint64_t bytes_total = 0;
  uint64_t files_failed = 0;  // files the run could not save (failure lines and their overflow)
};

// One row of backup_runs as the screens see it.
struct RunView {
  int64_t id = 0;
  int64_t job_id = 0;
  std::string status;  // "running", "success", "failed", "canceled"
  std::string backup_type;
  std::string trigger;
  std::optional<std::string> error_message;
  RunSummary summary;
};

// The backup-progress event: the live counters of a run.
struct BackupProgress {
  int64_t job_id = 0;
  int64_t run_id = 0;
  uint64_t files_scanned = 0;
  uint64_t files_copied = 0;
  uint64_t files_skipped = 0;
  uint64_t files_deleted = 0;
  uint64_t bytes_copied = 0;
  uint64_t bytes_total = 0;
};

// The backup-finished event. The error is left out, not null, when the run ended without one.
struct BackupFinished {
  int64_t job_id = 0;
  int64_t run_id = 0;
  std::string status;  // "success", "failed", "canceled"
  std::optional<std::string> error;
};

// {"id", "job_id", "status", "backup_type", "trigger", "error_message", "summary": {...}}; the
// summary's last key is "files_failed".
Json run_view_json(const RunView& run);

// Runs one backup of the job to its end and answers its view. Refused, leaving no trace: a missing
// job (not_found), a disabled job on any trigger but manual, a job that already runs (conflict).
// A run that the engine ends early (failed or canceled) answers the engine's error record.
// confirmed_deletions: the count of deletions that the user confirmed after a mirror run stopped
// on it (mass_deletion); honoured for manual runs only, and only when it is that count.
CommandResult<RunView> start_run(AppState& state, int64_t job_id, TriggerSource trigger,
                                 std::optional<uint64_t> confirmed_deletions = std::nullopt);

// Raises the cancellation flag of the job's active run and answers at once; the run then ends
// as canceled. not_found when the job has no active run.
CommandResult<void> cancel_backup(AppState& state, int64_t job_id);

// Newest first (highest id); every job when job_id is none. limit: 50 when none, 0 read as 1,
// at most 500.
CommandResult<std::vector<RunView>> list_runs(const DbPool& pool, std::optional<int64_t> job_id,
                                              std::optional<uint32_t> limit);
// The job's newest run, or none.
CommandResult<std::optional<RunView>> latest_run_for_job(const DbPool& pool, int64_t job_id);
// One run by id, or none.
CommandResult<std::optional<RunView>> read_run(const DbPool& pool, int64_t run_id);

// Ends every backup run and restore still marked running, which only a process that died during
// them leaves behind: failed, finished now, "Interrompue : l'application s'est arrêtée avant la
// fin.", and one warning line each. Call at start-up before anything can start a run. Failures
// leave the rows as they are.
void end_interrupted_runs(const DbPool& pool);

struct RunBackupArguments {
  int64_t job_id = 0;
  // The count of deletions that a mirror run stopped on, confirmed by the user; a count that
  // cannot be one (negative) confirms nothing.
  std::optional<int64_t> confirm_deletions;
};
struct ListRunsArguments {
  std::optional<int64_t> job_id;
  std::optional<uint32_t> limit;
};

// Handlers for the command table (run_backup waits for the run: a blocking command).
CommandResult<RunView> cmd_run_backup(AppState& state, const RunBackupArguments& args);
CommandResult<void> cmd_cancel_backup(AppState& state, const JobArguments& args);
CommandResult<std::vector<RunView>> cmd_list_runs(AppState& state, const ListRunsArguments& args);
CommandResult<std::optional<RunView>> cmd_latest_run_for_job(AppState& state,
                                                             const JobArguments& args);

}  // namespace kesto

template <>
struct kesto::codec::Fields<kesto::RunSummary> {
  static constexpr std::string_view name = "RunSummary";
  static constexpr auto list = std::tuple{
      field("started_at", &RunSummary::started_at),
      field("finished_at", &RunSummary::finished_at),
      field("files_scanned", &RunSummary::files_scanned),
      field("files_copied", &RunSummary::files_copied),
      field("files_skipped", &RunSummary::files_skipped),
      field("files_deleted", &RunSummary::files_deleted),
      field("files_filtered", &RunSummary::files_filtered),
      field("bytes_copied", &RunSummary::bytes_copied),
      field("bytes_total", &RunSummary::bytes_total),
      field("files_failed", &RunSummary::files_failed),
  };
};

template <>
struct kesto::codec::Fields<kesto::RunView> {
  static constexpr std::string_view name = "RunView";
  static constexpr auto list = std::tuple{
      field("id", &RunView::id),
      field("job_id", &RunView::job_id),
      field("status", &RunView::status).shown_as(kesto::kRunStatus),
      field("backup_type", &RunView::backup_type).shown_as(kesto::kBackupType),
      field("trigger", &RunView::trigger).shown_as(kesto::kRunTrigger),
      field("error_message", &RunView::error_message),
      field("summary", &RunView::summary),
  };
};

template <>
struct kesto::codec::Fields<kesto::BackupProgress> {
  static constexpr std::string_view name = "BackupProgress";
  static constexpr auto list = std::tuple{
      field("job_id", &BackupProgress::job_id),
      field("run_id", &BackupProgress::run_id),
      field("files_scanned", &BackupProgress::files_scanned),
      field("files_copied", &BackupProgress::files_copied),
      field("files_skipped", &BackupProgress::files_skipped),
      field("files_deleted", &BackupProgress::files_deleted),
      field("bytes_copied", &BackupProgress::bytes_copied),
      field("bytes_total", &BackupProgress::bytes_total),
  };
};

template <>
struct kesto::codec::Fields<kesto::BackupFinished> {
  static constexpr std::string_view name = "BackupFinished";
  static constexpr auto list = std::tuple{
      field("job_id", &BackupFinished::job_id),
      field("run_id", &BackupFinished::run_id),
      field("status", &BackupFinished::status).shown_as(kesto::kFinishedStatus),
      field("error", &BackupFinished::error).omitted_when_empty(),
  };
};

template <>
struct kesto::codec::Fields<kesto::RunBackupArguments> {
  static constexpr std::string_view name = "RunBackupArguments";
  static constexpr auto list = std::tuple{
      field("jobId", &RunBackupArguments::job_id),
      field("confirmDeletions", &RunBackupArguments::confirm_deletions).optional(),
  };
};

template <>
struct kesto::codec::Fields<kesto::ListRunsArguments> {
  static constexpr std::string_view name = "ListRunsArguments";
  static constexpr auto list = std::tuple{
      field("jobId", &ListRunsArguments::job_id).optional(),
      field("limit", &ListRunsArguments::limit).optional(),
  };
};
