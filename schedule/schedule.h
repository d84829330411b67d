// Next due instant of a job schedule in local time, the text form of a schedule's frequency, and
// an instant written on the user's wall clock. A schedule is read on the wall clock of a time zone
// that the caller passes in (the application passes local_zone()): a daily job at 02:00 starts at
// 02:00 local time, whatever the season. Pure functions without state, clock, file or database;
// safe from any thread.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/timestamp.h"

namespace kesto {

// manual: the job never starts by itself.
enum class Frequency { manual, hourly, daily, weekly, monthly };

// A job's schedule. Every field is kept whatever the frequency; only the frequencies that use a
// field read it (hourly reads minute; daily hour and minute; weekly also weekday; monthly also
// day_of_month). The defaults are the schedule of a job saved without one.
struct Schedule {
  Frequency frequency = Frequency::manual;
  std::uint32_t hour = 2;                     // 0 to 23
  std::uint32_t minute = 0;                   // 0 to 59
  std::optional<std::uint8_t> weekday;        // 0 = Monday … 6 = Sunday
  std::optional<std::uint32_t> day_of_month;  // 1 to 31

  bool operator==(const Schedule&) const = default;
};

// "manual", "hourly", "daily", "weekly" or "monthly": the stored and sent form.
std::string_view frequency_name(Frequency frequency);

// Reads a frequency: leading and trailing Unicode white space is ignored and ASCII letters are
// taken in any case; a text that is empty once trimmed is manual. Any other text fails with the
// user message "fréquence de planification inconnue: {text as given}".
tl::expected<Frequency, std::string> parse_frequency(std::string_view text);

// The first instant strictly after `reference` at which `schedule` calls for a run, read in
// `zone` (null: UTC), or nothing for a manual schedule. A daily, weekly or monthly slot whose local
// time the clocks skip when they go forward runs once, at the first instant after the gap (02:30
// on that night in Paris runs at 03:00), so that its day, week or month keeps its run; a local
// time that occurs twice when they go back runs at its first occurrence only. An hourly schedule
// runs once every hour of elapsed time, so its minute in the skipped hour gives no extra run. A
// day of month beyond the end of a month falls on its last day. Callers pass the end of the last
// successful run as `reference`, so a missed slot stays in the past (the job is due) until a run
// succeeds. Never fails: dates beyond the range of Instant give nothing.
std::optional<Instant> next_run_after(const Schedule& schedule, Instant reference,
                                      const date::time_zone* zone);

// `instant` on the wall clock of `zone` (null: UTC) as the screens write a date and time, to the
// minute: "14 mai 2027 à 12:48", "01 févr. 2025 à 09:05". For texts that the back end writes for
// the user (journal lines, notices), which must never show a stored UTC timestamp.
std::string french_date_time(Instant instant, const date::time_zone* zone);

// The user's time zone: the one that TZ names when it is set and names a zone of the system's
// time-zone database (":Europe/Paris", "Europe/Paris", "/usr/share/zoneinfo/Europe/Paris"; an empty
// TZ is UTC, as for the C library), else the machine's zone, else UTC; null only when not even the
// UTC zone can be loaded (next_run_after reads null as UTC). Looked up anew at each call, so a
// change of the machine's zone is followed.
const date::time_zone* local_zone();

}  // namespace kesto
