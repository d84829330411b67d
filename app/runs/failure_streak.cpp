#include "app/runs/failure_streak_internal.h"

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

std::optional<Instant> optional_instant(const Statement& row, int column) {
  const auto text = row.column_optional_view(column);
  return text ? parse_timestamp(*text) : std::nullopt;
}

Streak streak_from_row(const Statement& row) {
  return Streak{row.column_int64(0), optional_instant(row, 1), optional_instant(row, 2)};
}

std::string counted(int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

DbResult<Streak> add_failure(const DbPool& pool, int64_t job_id, Instant now) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  auto update = (*connection)->prepare(kAddFailure);
  if (!update) {
    return tl::unexpected(update.error());
  }
  update->bind(1, job_id).bind(2, format_timestamp(now));
  auto row = update->step();
  if (!row) {
    return tl::unexpected(row.error());
  }
  const Streak streak = *row ? streak_from_row(*update) : Streak{1, now, std::nullopt};
  update->reset();
  return streak;
}

DbResult<void> mark_notified(const DbPool& pool, int64_t job_id, Instant now) {
  return run_change(
             pool, kMarkNotified,
             [&](Statement& update) { update.bind(1, format_timestamp(now)).bind(2, job_id); })
      .map([](int64_t) {});
}

DbResult<Streak> end(const DbPool& pool, int64_t job_id) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  auto select = (*connection)->prepare(kSelectStreak);
  if (!select) {
    return tl::unexpected(select.error());
  }
  select->bind(1, job_id);
  auto row = select->step();
  if (!row) {
    return tl::unexpected(row.error());
  }
  if (!*row) {
    return Streak{};
  }
  const Streak ended = streak_from_row(*select);
  select->reset();
  if (ended.failed_runs == 0) {
    return ended;
  }
  auto clear = (*connection)->prepare(kEndStreak);
  if (!clear) {
    return tl::unexpected(clear.error());
  }
  clear->bind(1, job_id);
  if (auto done = clear->run(); !done) {
    return tl::unexpected(done.error());
  }
  return ended;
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
