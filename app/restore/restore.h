// Restore points, restoring files and verifying a restore point.
//
// A restore point is a successful backup run that still has catalogue rows; its stored copies live
// in the job's destination folder as the job reads now. The listings read the database and test
// the disk; restore_files and verify_restore_point do their file work on the calling thread and
// return when it is over: call them from a blocking-pool thread (their commands are blocking).
// Everything here is safe from any thread; each statement takes its own pooled connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/jobs/jobs.h"
#include "app/json.h"
#include "core/verify.h"

namespace kesto {

struct AppState;
class DbPool;

inline constexpr std::string_view kRestoreStatusNames[] = {"running", "success", "failed"};
inline constexpr codec::TextNames kRestoreStatus{"RestoreStatus", kRestoreStatusNames};

struct RestorePoint {
  int64_t run_id = 0;
  int64_t job_id = 0;
  std::string job_name;
  std::string backup_type;
  std::optional<std::string> finished_at;
  uint64_t file_count = 0;
  uint64_t bytes_total = 0;
  bool destination_available = false;  // the job's destination is a folder now (links followed)
  std::string destination_path;
};

struct RestoreFile {
  std::string file_path;
  int64_t file_size = 0;
  std::optional<std::string> modified_at;
  int64_t version = 1;
  bool available = false;   // its path or the version area holds a regular file
  std::string hash_blake3;  // read to find it in the version area; not sent
};

// One row of restore_runs. Negative stored counters read as 0.
struct RestoreRun {
  int64_t restore_id = 0;
  std::optional<int64_t> job_id;
  std::optional<int64_t> source_run_id;
  std::string target_path;
  std::string status;  // "running", "success", "failed"
  std::string started_at;
  std::optional<std::string> finished_at;
  uint64_t files_requested = 0;
  uint64_t files_restored = 0;
  uint64_t files_skipped = 0;
  uint64_t files_missing = 0;
  uint64_t files_corrupted = 0;
  uint64_t bytes_restored = 0;
  std::optional<std::string> error_message;
  // Written after the row's keys, so that a screen can tell an incomplete restore: entries of a
  // finished restore that could not be written into the target, those neither restored, skipped,
  // missing nor corrupted. 0 unless the restore ended successfully.
  uint64_t files_failed = 0;
};

// The running counts of a restore, sent while it goes on.
struct RestoreProgress {
  int64_t restore_id = 0;
  uint64_t files_restored = 0;
  uint64_t files_skipped = 0;
  uint64_t files_missing = 0;
  uint64_t files_corrupted = 0;
  uint64_t bytes_restored = 0;
  uint64_t files_requested = 0;
};

// Newest first. limit: 50 when none, 0 read as 1, at most 500; offset: rows skipped first, so
// that every point of a long history can be reached page by page.
CommandResult<std::vector<RestorePoint>> list_restore_points(const DbPool& pool,
                                                             std::optional<int64_t> job_id,
                                                             std::optional<uint32_t> limit,
                                                             std::optional<uint32_t> offset = {});
// By file_path. search: trimmed, lower-cased, matched anywhere with "%" and "_" as wildcards;
// blank means every entry. limit: 500 when none, 0 read as 1, at most 5000. An unknown run gives
// an empty list. offset: rows skipped first, as for the points.
CommandResult<std::vector<RestoreFile>> list_restore_files(const DbPool& pool, int64_t run_id,
                                                           const std::optional<std::string>& search,
                                                           std::optional<uint32_t> limit,
                                                           std::optional<uint32_t> offset = {});
// Newest first. limit: 30 when none, 0 read as 1, at most 200.
CommandResult<std::vector<RestoreRun>> list_restore_runs(const DbPool& pool,
                                                         std::optional<uint32_t> limit);

// The payload of restore_files, as sent.
struct RestoreFilesRequest {
  int64_t run_id = 0;
  std::string target_path;
  std::vector<std::string> file_paths;  // empty: every entry of the restore point
  std::optional<bool> verify;           // none: true
  std::optional<std::string> conflict;  // none: keep_both
};

// Restores the selected entries into the target folder and answers the finished row. Refused
// without a row: a blank target, an unknown conflict rule, an unknown run or job, an unreachable
// destination, a target inside the destination folder of any job, an empty selection. An engine
// error ends the row as failed and answers the engine's error record.
CommandResult<RestoreRun> restore_files(AppState& state, const RestoreFilesRequest& request);

// Reads every stored copy of the restore point and compares it with its catalogued digest.
CommandResult<VerificationReport> verify_restore_point(AppState& state, int64_t run_id);

// The temporary files that one restore is writing, recorded in the application's data folder
// before each is created, so that a start after a crash can remove them (remove_restore_leftovers).
// The journal goes when the restore ends. Recording never fails the restore. Used by one thread.
class RestorePartJournal {
 public:
  RestorePartJournal(const std::filesystem::path& data_folder, int64_t restore_id, std::string tag);
  ~RestorePartJournal();
  RestorePartJournal(const RestorePartJournal&) = delete;
  RestorePartJournal& operator=(const RestorePartJournal&) = delete;

  void record(const std::filesystem::path& part);

 private:
  std::filesystem::path path_;
  std::string tag_;
  int fd_ = -1;
};

struct RestoreLeftovers {
  int64_t restore_id = 0;
  uint64_t files_removed = 0;
};

// For every restore whose journal is still in the data folder (a crash or a kill stopped it):
// removes the temporary files it recorded, and only files named with its tag, then the journal.
// Call it before any restore can start.
std::vector<RestoreLeftovers> remove_restore_leftovers(const std::filesystem::path& data_folder);

// The application's data folder: the folder of the database file.
std::filesystem::path data_folder(const DbPool& pool);

struct RestorePointsArguments {
  std::optional<int64_t> job_id;
  std::optional<uint32_t> limit;
  std::optional<uint32_t> offset;
};
struct RestoreFilesListArguments {
  int64_t run_id = 0;
  std::optional<std::string> search;
  std::optional<uint32_t> limit;
  std::optional<uint32_t> offset;
};
struct RestoreRunsArguments {
  std::optional<uint32_t> limit;
};
struct RestoreArguments {
  RestoreFilesRequest payload;
};
struct RestorePointArguments {
  int64_t run_id = 0;
};

// Handlers for the command table.
CommandResult<std::vector<RestorePoint>> cmd_list_restore_points(
    AppState& state, const RestorePointsArguments& args);
CommandResult<std::vector<RestoreFile>> cmd_list_restore_files(
    AppState& state, const RestoreFilesListArguments& args);
CommandResult<std::vector<RestoreRun>> cmd_list_restore_runs(AppState& state,
                                                             const RestoreRunsArguments& args);
CommandResult<RestoreRun> cmd_restore_files(AppState& state, const RestoreArguments& args);
CommandResult<VerificationReport> cmd_verify_restore_point(AppState& state,
                                                           const RestorePointArguments& args);

}  // namespace kesto

template <>
struct kesto::codec::Fields<kesto::RestorePoint> {
  static constexpr std::string_view name = "RestorePoint";
  static constexpr auto list = std::tuple{
      field("run_id", &RestorePoint::run_id),
      field("job_id", &RestorePoint::job_id),
      field("job_name", &RestorePoint::job_name),
      field("backup_type", &RestorePoint::backup_type).shown_as(kesto::kBackupType),
      field("finished_at", &RestorePoint::finished_at),
      field("file_count", &RestorePoint::file_count),
      field("bytes_total", &RestorePoint::bytes_total),
      field("destination_available", &RestorePoint::destination_available),
      field("destination_path", &RestorePoint::destination_path),
  };
};

template <>
struct kesto::codec::Fields<kesto::RestoreFile> {
  static constexpr std::string_view name = "RestoreFile";
  static constexpr auto list = std::tuple{
      field("file_path", &RestoreFile::file_path),     field("file_size", &RestoreFile::file_size),
      field("modified_at", &RestoreFile::modified_at), field("version", &RestoreFile::version),
      field("available", &RestoreFile::available),
  };
};

template <>
struct kesto::codec::Fields<kesto::RestoreRun> {
  static constexpr std::string_view name = "RestoreRun";
  static constexpr auto list = std::tuple{
      field("restore_id", &RestoreRun::restore_id),
      field("job_id", &RestoreRun::job_id),
      field("source_run_id", &RestoreRun::source_run_id),
      field("target_path", &RestoreRun::target_path),
      field("status", &RestoreRun::status).shown_as(kesto::kRestoreStatus),
      field("started_at", &RestoreRun::started_at),
      field("finished_at", &RestoreRun::finished_at),
      field("files_requested", &RestoreRun::files_requested),
      field("files_restored", &RestoreRun::files_restored),
      field("files_skipped", &RestoreRun::files_skipped),
      field("files_missing", &RestoreRun::files_missing),
      field("files_corrupted", &RestoreRun::files_corrupted),
      field("bytes_restored", &RestoreRun::bytes_restored),
      field("error_message", &RestoreRun::error_message),
      field("files_failed", &RestoreRun::files_failed),
  };
};

template <>
struct kesto::codec::Fields<kesto::RestoreProgress> {
  static constexpr std::string_view name = "RestoreProgress";
  static constexpr auto list = std::tuple{
      field("restore_id", &RestoreProgress::restore_id),
      field("files_restored", &RestoreProgress::files_restored),
      field("files_skipped", &RestoreProgress::files_skipped),
      field("files_missing", &RestoreProgress::files_missing),
      field("files_corrupted", &RestoreProgress::files_corrupted),
      field("bytes_restored", &RestoreProgress::bytes_restored),
      field("files_requested", &RestoreProgress::files_requested),
  };
};

template <>
struct kesto::codec::Fields<kesto::RestoreFilesRequest> {
  static constexpr std::string_view name = "RestoreFilesRequest";
  static constexpr auto list = std::tuple{
      field("run_id", &RestoreFilesRequest::run_id),
      field("target_path", &RestoreFilesRequest::target_path),
      field("file_paths", &RestoreFilesRequest::file_paths).optional(),
      field("verify", &RestoreFilesRequest::verify).optional(),
      field("conflict", &RestoreFilesRequest::conflict).optional(),
  };
};

template <>
struct kesto::codec::Fields<kesto::VerificationReport> {
  static constexpr std::string_view name = "VerificationReport";
  static constexpr auto list = std::tuple{
      field("run_id", &VerificationReport::run_id),
      field("checked", &VerificationReport::checked),
      field("intact", &VerificationReport::intact),
      field("missing", &VerificationReport::missing),
      field("corrupted", &VerificationReport::corrupted),
      field("corrupted_samples", &VerificationReport::corrupted_samples),
      field("replaced", &VerificationReport::replaced),
  };
};

template <>
struct kesto::codec::Fields<kesto::RestorePointsArguments> {
  static constexpr std::string_view name = "RestorePointsArguments";
  static constexpr auto list = std::tuple{
      field("jobId", &RestorePointsArguments::job_id).optional(),
      field("limit", &RestorePointsArguments::limit).optional(),
      field("offset", &RestorePointsArguments::offset).optional(),
  };
};

template <>
struct kesto::codec::Fields<kesto::RestoreFilesListArguments> {
  static constexpr std::string_view name = "RestoreFilesListArguments";
  static constexpr auto list = std::tuple{
      field("runId", &RestoreFilesListArguments::run_id),
      field("search", &RestoreFilesListArguments::search).optional(),
      field("limit", &RestoreFilesListArguments::limit).optional(),
      field("offset", &RestoreFilesListArguments::offset).optional(),
  };
};

template <>
struct kesto::codec::Fields<kesto::RestoreRunsArguments> {
  static constexpr std::string_view name = "RestoreRunsArguments";
  static constexpr auto list = std::tuple{
      field("limit", &RestoreRunsArguments::limit).optional(),
  };
};

template <>
struct kesto::codec::Fields<kesto::RestoreArguments> {
  static constexpr std::string_view name = "RestoreArguments";
  static constexpr auto list = std::tuple{
      field("payload", &RestoreArguments::payload),
  };
};

template <>
struct kesto::codec::Fields<kesto::RestorePointArguments> {
  static constexpr std::string_view name = "RestorePointArguments";
  static constexpr auto list = std::tuple{
      field("runId", &RestorePointArguments::run_id),
  };
};
