/*
 * Keeps count of a backup job's consecutive failures in its row and words the notices about them.
 * A failed run goes through add_failure, which reads the stored streak, grows it with add_run and
 * writes it back; deserves_notice then judges the result, and mark_notified saves what was told. A
 * success goes through end, which hands back the streak it clears so that recovery_text can
 * describe it. The texts and the decision work on a Streak alone, without the database.
 */
#include "app/runs/failure_streak_internal.h"

#include <algorithm>

#include "app/db/query.h"
#include "app/text.h"

namespace kesto::failure_streak {
namespace {

// streak_from_row reads these columns by position, so the two must keep the same order.
constexpr std::string_view kSelectStreak =
    "SELECT failure_streak_runs, failure_streak_since, failure_streak_seen_at, "
    "failure_streak_length_ms, failure_notified_at, failure_notified_length_ms FROM backup_jobs "
    "WHERE id = ?";

// Leaves the two notice columns alone: only kMarkNotified and kEndStreak write them, so a further
// failure cannot lose the time of the last notice.
constexpr std::string_view kStoreStreak =
    "UPDATE backup_jobs SET failure_streak_runs = ?2, failure_streak_since = ?3, "
    "failure_streak_seen_at = ?4, failure_streak_length_ms = ?5 WHERE id = ?1";

// Copies the length from the row itself, so it must run after add_failure has stored the run that
// the notice tells.
constexpr std::string_view kMarkNotified =
    "UPDATE backup_jobs SET failure_notified_at = ?2, "
    "failure_notified_length_ms = failure_streak_length_ms WHERE id = ?1";

constexpr std::string_view kEndStreak =
    "UPDATE backup_jobs SET failure_streak_runs = 0, failure_streak_since = NULL, "
    "failure_streak_seen_at = NULL, failure_streak_length_ms = 0, failure_notified_at = NULL, "
    "failure_notified_length_ms = 0 WHERE id = ?";

std::optional<Instant> optional_instant(Row& row) {
  const auto text = row.optional_text();
  return text ? parse_timestamp(*text) : std::nullopt;
}

std::optional<std::string> optional_timestamp(std::optional<Instant> instant) {
  return instant ? std::optional(format_timestamp(*instant)) : std::nullopt;
}

Streak streak_from_row(Row& row) {
  Streak streak;
  streak.failed_runs = row.i64();
  streak.since = optional_instant(row);
  streak.seen_at = optional_instant(row);
  streak.length = Length{row.i64()};
  streak.notified_at = optional_instant(row);
  streak.notified_length = Length{row.i64()};
  return streak;
}

// The streak's length grown by the step from its latest failed run to `now`, when it is forward.
Length length_at(const Streak& streak, Instant now) {
  if (!streak.seen_at || now <= *streak.seen_at) {
    return streak.length;
  }
  return streak.length + std::chrono::duration_cast<Length>(now - *streak.seen_at);
}

// The clamp to 0 comes before the cast, as a negative count would turn into a huge unsigned
// number.
std::string counted(int64_t count, std::string_view one, std::string_view many) {
  return french_count(static_cast<uint64_t>(std::max<int64_t>(count, 0))) + " " +
         std::string(count == 1 ? one : many);
}

}  // namespace

Streak add_run(Streak streak, Instant now) {
  if (streak.failed_runs <= 0) {
    return Streak{1, now, now, Length{0}, std::nullopt, Length{0}};
  }
  // Must precede the change of seen_at, which the step is measured from. Failures ending at 10:00,
  // 10:30, 09:00 (clock set back) and 09:20 give lengths of 0, 30, 30 and 50 minutes.
  streak.length = length_at(streak, now);
  streak.seen_at = now;
  ++streak.failed_runs;
  return streak;
}

CommandResult<Streak> add_failure(const DbPool& pool, int64_t job_id, Instant now) {
  auto stored = query_one(pool, kSelectStreak, streak_from_row, job_id);
  if (!stored) {
    return tl::unexpected(stored.error());
  }
  // Two layers: the outer one is the query's success, the inner one the row. A missing row becomes
  // an empty streak, which add_run turns into a first failure.
  const Streak streak = add_run(stored->value_or(Streak{}), now);
  if (!*stored) {
    return streak;  // the job is gone
  }
  return execute(pool, kStoreStreak, job_id, streak.failed_runs, optional_timestamp(streak.since),
                 optional_timestamp(streak.seen_at), streak.length.count())
      .map([&](int64_t) { return streak; });
}

CommandResult<void> mark_notified(const DbPool& pool, int64_t job_id, Instant now) {
  return execute(pool, kMarkNotified, job_id, format_timestamp(now)).map([](int64_t) {});
}

CommandResult<Streak> end(const DbPool& pool, int64_t job_id, Instant now) {
  auto ended = query_one(pool, kSelectStreak, streak_from_row, job_id);
  if (!ended) {
    return tl::unexpected(ended.error());
  }
  Streak streak = ended->value_or(Streak{});
  if (streak.failed_runs == 0) {
    return streak;
  }
  // Only the answer gets this last step; the row is reset. If the reset fails, the caller receives
  // the error instead of the streak.
  streak.length = length_at(streak, now);
  return execute(pool, kEndStreak, job_id).map([&](int64_t) { return streak; });
}

bool deserves_notice(const Streak& streak, bool manual) {
  // Measured on the streak's own length: told at length 0, a job failing every hour is told again
  // at 24 h, then at 48 h, because each notice moves notified_length up.
  return manual || streak.failed_runs <= 1 || !streak.notified_at ||
         streak.length - streak.notified_length >= kReminderInterval;
}

std::string french_duration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  // Whole minutes, rounded down. 3065 minutes give 2 days, 51 % 24 = 3 hours and 5 minutes,
  // written "2 jours 3 h": minutes are dropped once there are days.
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

std::string failure_text(std::string_view job_name, std::string_view message,
                         const Streak& streak) {
  std::string body = std::string(job_name) + " : " + std::string(message);
  // A first failure has length 0, so a count and a duration would tell nothing yet.
  if (streak.failed_runs > 1) {
    body += " " + counted(streak.failed_runs, "tentative échouée", "tentatives échouées") + " en " +
            french_duration(streak.length) + ".";
  }
  return body;
}

// Expects the streak answered by end, whose length reaches the successful run; even a single
// failure then has a duration to tell.
std::string recovery_text(std::string_view job_name, const Streak& ended,
                          uint64_t files_not_saved) {
  std::string body = std::string(job_name) + " : la sauvegarde fonctionne de nouveau après " +
                     french_duration(ended.length) + " d'échecs (" +
                     counted(ended.failed_runs, "tentative échouée", "tentatives échouées") + ").";
  if (files_not_saved > 0) {
    body += " " + french_count(files_not_saved) + " fichier(s) non sauvegardé(s).";
  }
  return body;
}

}  // namespace kesto::failure_streak
