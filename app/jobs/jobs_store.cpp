// The statements of backup_jobs and the decoding of their rows.
#include <algorithm>
#include <string>
#include <tuple>

#include "app/db/query.h"
#include "app/jobs/jobs.h"
#include "app/jobs/jobs_store_internal.h"

namespace kesto {
namespace {

// Shared by load_job and one_job_changed, so reading and changing a missing job answer with the
// same text.
constexpr const char* kJobGone = "Cette tâche n'existe plus.";

// decode_job reads the columns by position, so the order in kJobColumns and the order of its reads
// must change together.
const std::string kSelectJob =
    "SELECT " + std::string(kJobColumns) + " FROM backup_jobs WHERE id = ?";
const std::string kSelectJobs =
    "SELECT " + std::string(kJobColumns) + " FROM backup_jobs ORDER BY id DESC";

// Newest means the highest id, not the latest finished_at. Runs without an end are filtered out
// here, so last_success_end can read the column as plain text without meeting NULL.
constexpr std::string_view kSelectLastSuccessEnd =
    "SELECT finished_at FROM backup_runs "
    "WHERE job_id = ? AND status = 'success' AND finished_at IS NOT NULL "
    "ORDER BY id DESC LIMIT 1";

// Fifteen placeholders: insert_job binds the first seven, up to updated_at, and schedule_to_filter
// supplies the other eight in this column order.
constexpr std::string_view kInsertJob =
    "INSERT INTO backup_jobs (name, source_path, destination_path, backup_type, is_enabled, "
    "created_at, updated_at, schedule_frequency, schedule_hour, schedule_minute, schedule_weekday, "
    "schedule_day_of_month, watch_enabled, destination_id, filter_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";

// created_at is left out, so it survives an update. The last eight columns before the id follow
// the order of schedule_to_filter, as in kInsertJob.
constexpr std::string_view kUpdateJob =
    "UPDATE backup_jobs SET name = ?, source_path = ?, destination_path = ?, backup_type = ?, "
    "is_enabled = ?, updated_at = ?, schedule_frequency = ?, schedule_hour = ?, "
    "schedule_minute = ?, schedule_weekday = ?, schedule_day_of_month = ?, watch_enabled = ?, "
    "destination_id = ?, filter_json = ? WHERE id = ?";

constexpr std::string_view kSetEnabled =
    "UPDATE backup_jobs SET is_enabled = ?, updated_at = ? WHERE id = ?";

constexpr std::string_view kDeleteJob = "DELETE FROM backup_jobs WHERE id = ?";

// A job without filters stores NULL, which decode_job reads back as no filter. That differs from a
// stored '{}', which becomes the default filter.
std::optional<std::string> filter_text(const JobInput& input) {
  return input.filters ? std::optional(scan_filter_to_json(*input.filters)) : std::nullopt;
}

// The values that insert and update share, from the schedule to the filter.
auto schedule_to_filter(const JobInput& input) {
  const Schedule& schedule = input.schedule;
  // Widened to the integer type bound to the statement; an absent weekday stays empty and is
  // stored as NULL rather than as day 0.
  const auto weekday = schedule.weekday ? std::optional<int64_t>(*schedule.weekday) : std::nullopt;
  const auto day =
      schedule.day_of_month ? std::optional<int64_t>(*schedule.day_of_month) : std::nullopt;
  // The position in this tuple is the only link to the columns: swapping two values of like type,
  // such as hour and minute, would compile and store them in the wrong place.
  return std::tuple{frequency_name(schedule.frequency),
                    static_cast<int64_t>(schedule.hour),
                    static_cast<int64_t>(schedule.minute),
                    weekday,
                    day,
                    input.watch_enabled ? 1 : 0,
                    input.destination_id,
                    filter_text(input)};
}

// A change of one job by id: not_found when the job is gone.
CommandResult<void> one_job_changed(CommandResult<int64_t> changed) {
  if (!changed) {
    return tl::unexpected(changed.error());
  }
  if (*changed == 0) {
    return tl::unexpected(CommandError::not_found(kJobGone));
  }
  return {};
}

// Takes exactly five columns from the middle of decode_job's row. Each must be read even when the
// frequency does not use it, or the later fields would shift.
Schedule decode_schedule(Row& row) {
  Schedule schedule;
  schedule.frequency = parse_frequency(row.view()).value_or(Frequency::manual);
  // Clamped while still signed: a stored -5 becomes 0, whereas casting first would make it a huge
  // number that clamps to 23.
  schedule.hour = static_cast<uint32_t>(std::clamp<int64_t>(row.i64(), 0, 23));
  schedule.minute = static_cast<uint32_t>(std::clamp<int64_t>(row.i64(), 0, 59));
  // NULL stays absent; a number outside the range is pulled to the nearest end, so 9 becomes 6 and
  // -3 becomes 0.
  if (const auto weekday = row.optional_i64()) {
    schedule.weekday = static_cast<uint8_t>(std::clamp<int64_t>(*weekday, 0, 6));
  }
  if (const auto day = row.optional_i64()) {
    schedule.day_of_month = static_cast<uint32_t>(std::clamp<int64_t>(*day, 1, 31));
  }
  return schedule;
}

}  // namespace

CommandResult<int64_t> insert_job(const DbPool& pool, const JobInput& input) {
  // Read once and bound twice, so a new job has equal created_at and updated_at.
  const std::string now = now_timestamp();
  return std::apply(
             [&](const auto&... shared) {
               return query_one(
                   pool, kInsertJob, [](Row& row) { return row.i64(); }, input.name,
                   input.source_path, input.destination_path, backup_type_name(input.backup_type),
                   input.is_enabled ? 1 : 0, now, now, shared...);
             },
             schedule_to_filter(input))
      .map([](std::optional<int64_t> id) { return id.value_or(0); });
}

// Changes the folder only while the row still holds the path in from. False means that the job is
// gone or its path is now another one, and nothing was written.
CommandResult<bool> move_job_folder(const DbPool& pool, int64_t job_id, bool destination,
                                    const std::string& from, const std::string& to) {
  constexpr std::string_view kMoveSource =
      "UPDATE backup_jobs SET source_path = ?, updated_at = ? WHERE id = ? AND source_path = ?";
  constexpr std::string_view kMoveDestination =
      "UPDATE backup_jobs SET destination_path = ?, updated_at = ? WHERE id = ? AND "
      "destination_path = ?";
  return execute(pool, destination ? kMoveDestination : kMoveSource, to, now_timestamp(), job_id,
                 from)
      .map([](int64_t changed) { return changed > 0; });
}

// The id is bound after the shared values because the WHERE clause comes last; an update that
// touches no row becomes not_found.
CommandResult<void> update_job_row(const DbPool& pool, int64_t job_id, const JobInput& input) {
  return one_job_changed(std::apply(
      [&](const auto&... shared) {
        return execute(pool, kUpdateJob, input.name, input.source_path, input.destination_path,
                       backup_type_name(input.backup_type), input.is_enabled ? 1 : 0,
                       now_timestamp(), shared..., job_id);
      },
      schedule_to_filter(input)));
}

BackupJob decode_job(Row& row) {
  BackupJob job;
  job.id = row.i64();
  job.name = row.text();
  job.source_path = row.text();
  job.destination_path = row.text();
  // An unknown stored type falls back to a full backup instead of making the job unreadable.
  job.backup_type = parse_backup_type(row.view()).value_or(BackupType::full);
  // Only 1 counts as on, so a stored 2 reads as disabled.
  job.is_enabled = row.i64() == 1;
  job.created_at = row.text();
  job.updated_at = row.optional_text();
  job.schedule = decode_schedule(row);
  job.watch_enabled = row.i64() == 1;
  job.destination_id = row.optional_text();
  if (const auto text = row.optional_text()) {
    job.filters = scan_filter_from_json(*text);
  }
  return job;
}

CommandResult<BackupJob> load_job(const DbPool& pool, int64_t job_id) {
  // A failed query passes through unchanged; only a query that succeeds without a row becomes
  // not_found.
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

// Two levels of absence: an error means that the query failed, an empty optional that the job has
// no finished success yet.
CommandResult<std::optional<std::string>> last_success_end(const DbPool& pool, int64_t job_id) {
  return query_one(
      pool, kSelectLastSuccessEnd, [](Row& row) { return row.text(); }, job_id);
}

CommandResult<void> set_job_enabled_row(const DbPool& pool, int64_t job_id, bool enabled) {
  return one_job_changed(execute(pool, kSetEnabled, enabled ? 1 : 0, now_timestamp(), job_id));
}

// A missing job is not an error at this level: the count is 0, and the caller must turn that into
// not_found if it needs to.
CommandResult<int64_t> delete_job_row(const DbPool& pool, int64_t job_id) {
  return execute(pool, kDeleteJob, job_id);
}

}  // namespace kesto
