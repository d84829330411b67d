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

#include "app/command_error.h"
#include "app/commands/args.h"
#include "app/json.h"
#include "core/verify.h"

namespace kesto {

struct AppState;
class DbPool;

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
  bool available = false;  // the stored copy is a regular file now (links followed)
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

  // Entries of a finished restore that could not be written into the target: those neither
  // restored, skipped, missing nor corrupted. 0 unless the restore ended successfully.
  uint64_t files_failed() const;
};

Json restore_point_json(const RestorePoint& point);
Json restore_file_json(const RestoreFile& file);
// The row's keys, then "files_failed", so that a screen can tell an incomplete restore.
Json restore_run_json(const RestoreRun& run);
Json verification_report_json(const VerificationReport& report);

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

// Strict reading: nothing when run_id or target_path is missing or a value has the wrong type.
// Unknown keys are ignored; null is the same as absent for the optional keys.
std::optional<RestoreFilesRequest> restore_request_from_json(const Json& value);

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

// Handlers for the command table.
CommandResult<Json> cmd_list_restore_points(AppState& state, const Args& args);
CommandResult<Json> cmd_list_restore_files(AppState& state, const Args& args);
CommandResult<Json> cmd_list_restore_runs(AppState& state, const Args& args);
CommandResult<Json> cmd_restore_files(AppState& state, const Args& args);
CommandResult<Json> cmd_verify_restore_point(AppState& state, const Args& args);

}  // namespace kesto
