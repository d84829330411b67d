// Backup jobs: the job record and its stored form in backup_jobs, the payload that the screens send
// to save a job and its validation, the view that every job command answers, and the six job
// commands (list, get, create, update, enable or disable, delete).
//
// The record functions are pure. Functions taking a DbPool or an AppState are safe from any thread:
// each statement runs on its own pooled connection, and the registries of running runs and of
// watchers are locked only for a lookup or a removal, never across a statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/json.h"
#include "core/filter.h"
#include "core/store.h"
#include "core/timestamp.h"
#include "schedule/schedule.h"

namespace kesto {

struct AppState;
class DbPool;
class Row;

// The screens' names of the job's texts as sent and of a backup type written as text; the same
// names as the enumerations BackupType and Frequency.
inline constexpr std::string_view kBackupTypeNames[] = {"full", "differential", "incremental",
                                                        "mirror"};
inline constexpr codec::TextNames kBackupType{"BackupType", kBackupTypeNames};
inline constexpr std::string_view kFrequencyNames[] = {"manual", "hourly", "daily", "weekly",
                                                       "monthly"};
inline constexpr codec::TextNames kFrequency{"Frequency", kFrequencyNames};

// A schedule as the screens send and receive it. Numbers are taken as sent; validation brings
// them into range.
struct ScheduleDto {
  std::string frequency;
  uint32_t hour = 0;
  uint32_t minute = 0;
  std::optional<uint32_t> weekday;
  std::optional<uint32_t> day_of_month;
};

// The payload of create_backup_job and update_backup_job, as sent.
struct SaveBackupJobRequest {
  std::string name;
  std::string source_path;
  std::string destination_path;
  std::string backup_type;
  std::optional<bool> is_enabled;
  std::optional<bool> watch_enabled;
  std::optional<std::string> destination_id;
  std::optional<ScheduleDto> schedule;
  std::optional<ScanFilter> filters;
};

// Strict reading of the JSON payload (its declaration below): nothing when a required key is
// missing, a value has the wrong JSON type, or a number is negative, fractional or beyond 32 bits
// where one is expected. Unknown keys are ignored; null is the same as absent for the optional
// keys.
std::optional<SaveBackupJobRequest> save_request_from_json(const Json& value);

// A validated payload, ready to be written.
struct JobInput {
  std::string name;
  std::string source_path;
  std::string destination_path;
  BackupType backup_type = BackupType::full;
  bool is_enabled = true;
  bool watch_enabled = false;
  std::optional<std::string> destination_id;
  Schedule schedule;
  std::optional<ScanFilter> filters;  // exactly as sent

  bool operator==(const JobInput&) const = default;
};

// Trims, checks and normalises, in a fixed order; the first failure is the answer (invalid_input,
// or the engine's code for a failed check of the two folders). Reads the file system (the folder
// checks), nothing else.
CommandResult<JobInput> validate_job(const SaveBackupJobRequest& request);

// One row of backup_jobs.
struct BackupJob {
  int64_t id = 0;
  std::string name;
  std::string source_path;
  std::string destination_path;
  BackupType backup_type = BackupType::full;
  bool is_enabled = true;
  std::string created_at;
  std::optional<std::string> updated_at;
  Schedule schedule;
  bool watch_enabled = false;
  std::optional<std::string> destination_id;
  std::optional<ScanFilter> filters;  // none: the general filter of the settings applies

  bool operator==(const BackupJob&) const = default;
};

// Every statement that reads jobs selects these columns, in this order, for decode_job.
inline constexpr std::string_view kJobColumns =
    "id, name, source_path, destination_path, backup_type, is_enabled, created_at, updated_at, "
    "schedule_frequency, schedule_hour, schedule_minute, schedule_weekday, schedule_day_of_month, "
    "watch_enabled, destination_id, filter_json";

// Reads a row selected with kJobColumns. Tolerant: out-of-range values are repaired (unknown
// type → full, unknown frequency → manual, numbers clamped) and an unreadable filter is dropped.
BackupJob decode_job(Row& row);

// The three values of a job's view that are not stored.
struct JobDerived {
  std::optional<Instant> next_run_at;
  bool is_running = false;
  bool is_watching = false;
};

// What every job command answers: the stored job and the three derived values.
struct BackupJobView : BackupJob {
  std::optional<std::string> next_run_at;
  bool is_running = false;
  bool is_watching = false;
};

// The BackupJobView record, keys in their fixed order.
Json job_view(const BackupJob& job, const JobDerived& derived);

// One job by id; not_found "Cette tâche n'existe plus." when missing.
CommandResult<BackupJob> load_job(const DbPool& pool, int64_t job_id);
// Every job, highest id first.
CommandResult<std::vector<BackupJob>> load_jobs(const DbPool& pool);

// Points the job's source (or its destination) at `to` while it is still `from`, so that an edit
// made meanwhile wins; true when the job changed.
CommandResult<bool> move_job_folder(const DbPool& pool, int64_t job_id, bool destination,
                                    const std::string& from, const std::string& to);

// Refuses (invalid_input naming the other job) a destination that equals, lies inside or contains
// the destination of a job other than `own_id`, both resolved as the folder checks resolve a
// destination and compared by whole parts.
CommandResult<void> check_destination_not_shared(const DbPool& pool, std::optional<int64_t> own_id,
                                                 const std::string& destination);

// The instant after which the job's next scheduled start is sought: the end of its latest
// successful run (highest id), else its creation time; the current time when the text taken does
// not read as a timestamp. A failing query counts as no successful run.
Instant reference_instant(const DbPool& pool, const BackupJob& job);

// next_run_after of the job's schedule and reference instant, in the machine's time zone.
std::optional<Instant> next_run_at(const DbPool& pool, const BackupJob& job);

// The view with its derived values taken now.
Json describe_job(AppState& state, const BackupJob& job);

// The six job commands.
CommandResult<Json> list_backup_jobs(AppState& state);
CommandResult<Json> get_backup_job(AppState& state, int64_t job_id);
CommandResult<Json> create_backup_job(AppState& state, const SaveBackupJobRequest& payload);
CommandResult<Json> update_backup_job(AppState& state, int64_t job_id,
                                      const SaveBackupJobRequest& payload);
CommandResult<Json> set_backup_job_enabled(AppState& state, int64_t job_id, bool enabled);
CommandResult<void> delete_backup_job(AppState& state, int64_t job_id);

// The arguments of the job commands, and of every command that names one job.
struct JobArguments {
  int64_t job_id = 0;
};
struct CreateJobArguments {
  SaveBackupJobRequest payload;
};
struct UpdateJobArguments {
  int64_t job_id = 0;
  SaveBackupJobRequest payload;
};
struct EnableJobArguments {
  int64_t job_id = 0;
  bool enabled = false;
};

// Handlers for the command table.
CommandResult<Json> cmd_list_backup_jobs(AppState& state);
CommandResult<Json> cmd_get_backup_job(AppState& state, const JobArguments& args);
CommandResult<Json> cmd_create_backup_job(AppState& state, const CreateJobArguments& args);
CommandResult<Json> cmd_update_backup_job(AppState& state, const UpdateJobArguments& args);
CommandResult<Json> cmd_set_backup_job_enabled(AppState& state, const EnableJobArguments& args);
CommandResult<void> cmd_delete_backup_job(AppState& state, const JobArguments& args);

}  // namespace kesto

template <>
struct kesto::codec::Names<kesto::BackupType> {
  static constexpr std::string_view name = "BackupType";
  static constexpr std::array values = {
      std::pair{BackupType::full, "full"},
      std::pair{BackupType::differential, "differential"},
      std::pair{BackupType::incremental, "incremental"},
      std::pair{BackupType::mirror, "mirror"},
  };
};

template <>
struct kesto::codec::Names<kesto::Frequency> {
  static constexpr std::string_view name = "Frequency";
  static constexpr std::array values = {
      std::pair{Frequency::manual, "manual"},   std::pair{Frequency::hourly, "hourly"},
      std::pair{Frequency::daily, "daily"},     std::pair{Frequency::weekly, "weekly"},
      std::pair{Frequency::monthly, "monthly"},
  };
};

// The schedule as stored and shown; the screens send theirs as a ScheduleDto.
template <>
struct kesto::codec::Fields<kesto::Schedule> {
  static constexpr std::string_view name = "Schedule";
  static constexpr auto list = std::tuple{
      field("frequency", &Schedule::frequency),
      field("hour", &Schedule::hour),
      field("minute", &Schedule::minute),
      field("weekday", &Schedule::weekday),
      field("day_of_month", &Schedule::day_of_month),
  };
};

template <>
struct kesto::codec::Fields<kesto::ScheduleDto> {
  static constexpr std::string_view name = "ScheduleDto";
  static constexpr auto list = std::tuple{
      field("frequency", &ScheduleDto::frequency).shown_as(kesto::kFrequency),
      field("hour", &ScheduleDto::hour),
      field("minute", &ScheduleDto::minute),
      field("weekday", &ScheduleDto::weekday).optional(),
      field("day_of_month", &ScheduleDto::day_of_month).optional(),
  };
};

template <>
struct kesto::codec::Fields<kesto::SaveBackupJobRequest> {
  static constexpr std::string_view name = "SaveBackupJobRequest";
  static constexpr auto list = std::tuple{
      field("name", &SaveBackupJobRequest::name),
      field("source_path", &SaveBackupJobRequest::source_path),
      field("destination_path", &SaveBackupJobRequest::destination_path),
      field("backup_type", &SaveBackupJobRequest::backup_type).shown_as(kesto::kBackupType),
      field("is_enabled", &SaveBackupJobRequest::is_enabled).optional(),
      field("watch_enabled", &SaveBackupJobRequest::watch_enabled).optional(),
      field("destination_id", &SaveBackupJobRequest::destination_id).optional(),
      field("schedule", &SaveBackupJobRequest::schedule).optional(),
      field("filters", &SaveBackupJobRequest::filters).optional(),
  };
};

template <>
struct kesto::codec::Fields<kesto::BackupJobView> {
  static constexpr std::string_view name = "BackupJobView";
  static constexpr auto list = std::tuple{
      field("id", &BackupJobView::id),
      field("name", &BackupJobView::name),
      field("source_path", &BackupJobView::source_path),
      field("destination_path", &BackupJobView::destination_path),
      field("backup_type", &BackupJobView::backup_type),
      field("is_enabled", &BackupJobView::is_enabled),
      field("created_at", &BackupJobView::created_at),
      field("updated_at", &BackupJobView::updated_at),
      field("schedule", &BackupJobView::schedule),
      field("watch_enabled", &BackupJobView::watch_enabled),
      field("destination_id", &BackupJobView::destination_id),
      field("filters", &BackupJobView::filters),
      field("next_run_at", &BackupJobView::next_run_at),
      field("is_running", &BackupJobView::is_running),
      field("is_watching", &BackupJobView::is_watching),
  };
};

template <>
struct kesto::codec::Fields<kesto::JobArguments> {
  static constexpr std::string_view name = "JobArguments";
  static constexpr auto list = std::tuple{
      field("jobId", &JobArguments::job_id),
  };
};

template <>
struct kesto::codec::Fields<kesto::CreateJobArguments> {
  static constexpr std::string_view name = "CreateJobArguments";
  static constexpr auto list = std::tuple{
      field("payload", &CreateJobArguments::payload),
  };
};

template <>
struct kesto::codec::Fields<kesto::UpdateJobArguments> {
  static constexpr std::string_view name = "UpdateJobArguments";
  static constexpr auto list = std::tuple{
      field("jobId", &UpdateJobArguments::job_id),
      field("payload", &UpdateJobArguments::payload),
  };
};

template <>
struct kesto::codec::Fields<kesto::EnableJobArguments> {
  static constexpr std::string_view name = "EnableJobArguments";
  static constexpr auto list = std::tuple{
      field("jobId", &EnableJobArguments::job_id),
      field("enabled", &EnableJobArguments::enabled),
  };
};
