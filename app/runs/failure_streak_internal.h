// A job's failure streak: its failed runs since its last successful one, when the first of them
// ended and when the user was last told. It lives in the job's row, so a restart does not forget
// it and the user is not told again of a failure already announced. Only the end of a run of the
// job reads or writes it, and runs of one job never overlap, so a read followed by a write is
// safe. Each function takes its own pooled connection; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/command_error.h"
#include "app/db/db.h"
#include "core/timestamp.h"

namespace kesto::failure_streak {

struct Streak {
  int64_t failed_runs = 0;             // 0: the job's last finished run did not fail
  std::optional<Instant> since;        // end of the streak's first failed run
  std::optional<Instant> notified_at;  // the last notice of the streak, none when never told
};

// How long a streak that goes on is left without a reminder.
inline constexpr std::chrono::hours kReminderInterval{24};

// Counts one more failed run of the job; a streak that did not exist starts at `now`. Answers the
// streak with this run counted (a job that no longer exists gives a streak of this one run).
CommandResult<Streak> add_failure(const DbPool& pool, int64_t job_id, Instant now);

// The user was told of the job's streak at `now`.
CommandResult<void> mark_notified(const DbPool& pool, int64_t job_id, Instant now);

// Ends the job's streak after a successful run and answers the streak that ended (failed_runs 0
// when there was none).
CommandResult<Streak> end(const DbPool& pool, int64_t job_id);

// Whether a failed run, already counted into `streak`, is told to the user: the first failure of
// a streak, a failure of a run the user started, a streak never told so far, or one whose last
// notice is a day old.
bool deserves_notice(const Streak& streak, bool manual, Instant now);

// A length of time as the notices write it, to the minute: "2 jours 3 h", "1 h 5 min", "12 min",
// "moins d'une minute".
std::string french_duration(std::chrono::nanoseconds duration);

}  // namespace kesto::failure_streak
