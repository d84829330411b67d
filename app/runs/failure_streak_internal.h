// A job's failure streak: its failed runs since its last successful one, how long they have gone
// on and when the user was last told. It lives in the job's row, so a restart does not forget it
// and the user is not told again of a failure already announced. Only the end of a run of the
// job reads or writes it, and runs of one job never overlap, so a read followed by a write is
// safe. Each function takes its own pooled connection; safe from any thread.
//
// The streak's length runs on a clock of its own that only moves forward: each failed run, and its
// end, add the time since the streak's previous failed run as the wall clock reads it, and a step
// backwards adds nothing. A clock set back a day thus neither holds back the daily reminder by a
// day nor shortens the length that the notices tell; only the step across the change is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_error.h"
#include "app/db/db.h"
#include "core/timestamp.h"

namespace kesto::failure_streak {

using Length = std::chrono::milliseconds;

struct Streak {
  int64_t failed_runs = 0;             // 0: the job's last finished run did not fail
  std::optional<Instant> since;        // end of the streak's first failed run, on the wall clock
  std::optional<Instant> seen_at;      // end of its latest failed run, on the wall clock
  Length length{0};                    // from its first failed run to its latest, counted forward
  std::optional<Instant> notified_at;  // the last notice of the streak, none when never told
  Length notified_length{0};           // the length when it was last told
};

// How long a streak that goes on is left without a reminder.
inline constexpr std::chrono::hours kReminderInterval{24};

// The streak with one more failed run that ended at `now`: a streak that did not exist starts
// there; one that did grows by the time since its latest failed run, or by nothing when the
// clock reads earlier than then.
Streak add_run(Streak streak, Instant now);

// Counts one more failed run of the job (add_run). Answers the streak with this run counted (a job
// that no longer exists gives a streak of this one run).
CommandResult<Streak> add_failure(const DbPool& pool, int64_t job_id, Instant now);

// The user was told of the job's streak at `now`, at its length after its latest failed run.
CommandResult<void> mark_notified(const DbPool& pool, int64_t job_id, Instant now);

// Ends the job's streak after a successful run that ended at `now`, and answers the streak that
// ended, its length counted up to `now` (failed_runs 0 when there was none).
CommandResult<Streak> end(const DbPool& pool, int64_t job_id, Instant now);

// Whether a failed run, already counted into `streak`, is told to the user: the first failure of
// a streak, a failure of a run the user started, a streak never told so far, or one that has gone
// on for a day since its last notice.
bool deserves_notice(const Streak& streak, bool manual);

// A length of time as the notices write it, to the minute: "2 jours 3 h", "1 h 5 min", "12 min",
// "moins d'une minute".
std::string french_duration(std::chrono::nanoseconds duration);

// The notice of a failed run of `job_name` with the engine's `message`, counted into `streak`:
// "Photos : {message}", followed from the streak's second run on by "3 tentatives échouées en
// 2 h 5 min.".
std::string failure_text(std::string_view job_name, std::string_view message, const Streak& streak);

// The notice of the success that ended `ended`, which left `files_not_saved` files behind.
std::string recovery_text(std::string_view job_name, const Streak& ended, uint64_t files_not_saved);

}  // namespace kesto::failure_streak
