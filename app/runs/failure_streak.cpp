#include "app/runs/failure_streak_internal.h"

#include "app/db/query.h"

namespace kesto::failure_streak {
namespace {

constexpr std::string_view kAddFailure =
    "UPDATE backup_jobs SET failure_streak_runs = failure_streak_runs + 1, "
    "failure_streak_since = coalesce(failure_streak_since, ?2) WHERE id = ?1 "
    "RETURNING failure_streak_runs, failure_streak_since, failure_notified_at";

constexpr std::string_view kMarkNotified =
    "UPDATE backup_jobs SET failure_notified_at = ? WHERE id = ?";

constexpr std::string_view kSelectStreak =
    "SELECT failure_streak_runs, failure_streak_since, failure_notified_at FROM backup_jobs "
    "WHERE id = ?";

constexpr std::string_view kEndStreak =
    "UPDATE backup_jobs SET failure_streak_runs = 0, failure_streak_since = NULL, "
    "failure_notified_at = NULL WHERE id = ?";

std::optional<Instant> optional_instant(Row& row) {
  const auto text = row.optional_text();
  return text ? parse_timestamp(*text) : std::nullopt;
}

Streak streak_from_row(Row& row) {
  Streak streak;
  streak.failed_runs = row.i64();
  streak.since = optional_instant(row);
  streak.notified_at = optional_instant(row);
  return streak;
}

std::string counted(int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

CommandResult<Streak> add_failure(const DbPool& pool, int64_t job_id, Instant now) {
  return query_one(pool, kAddFailure, streak_from_row, job_id, format_timestamp(now))
      .map([&](std::optional<Streak> streak) {
        return streak.value_or(Streak{1, now, std::nullopt});
      });
}

CommandResult<void> mark_notified(const DbPool& pool, int64_t job_id, Instant now) {
  return execute(pool, kMarkNotified, format_timestamp(now), job_id).map([](int64_t) {});
}

CommandResult<Streak> end(const DbPool& pool, int64_t job_id) {
  auto ended = query_one(pool, kSelectStreak, streak_from_row, job_id);
  if (!ended) {
    return tl::unexpected(ended.error());
  }
  const Streak streak = ended->value_or(Streak{});
  if (streak.failed_runs == 0) {
    return streak;
  }
  return execute(pool, kEndStreak, job_id).map([&](int64_t) { return streak; });
}

bool deserves_notice(const Streak& streak, bool manual, Instant now) {
  return manual || streak.failed_runs <= 1 || !streak.notified_at ||
         now - *streak.notified_at >= kReminderInterval;
}

std::string french_duration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  const auto total = duration_cast<minutes>(duration).count();
  if (total < 1) {
    return "moins d'une minute";
  }
  const int64_t days = total / (24 * 60);
  const int64_t hours = total / 60 % 24;
  const int64_t mins = total % 60;
  if (days > 0) {
    return counted(days, "jour", "jours") + (hours > 0 ? " " + std::to_string(hours) + " h" : "");
  }
  if (hours > 0) {
    return std::to_string(hours) + " h" + (mins > 0 ? " " + std::to_string(mins) + " min" : "");
  }
  return std::to_string(mins) + " min";
}

}  // namespace kesto::failure_streak
