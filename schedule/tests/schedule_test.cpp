/*
 * Checks how the next run of a schedule is found, how an instant is written in French, how a
 * frequency is read and how the user's zone is chosen. Expected values are written as wall-clock
 * texts: wall_clock turns such a text into an instant, next_run_after is called with it, and
 * describe turns the answer back into text for the comparison. The zone abbreviation travels both
 * ways, since it alone tells the two readings of a repeated hour apart. The named zones come from
 * the machine's time-zone database. The zone tests also change TZ, which belongs to the whole
 * process, so they put it back when they end.
 */
#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace kesto {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A wall-clock time in `zone`, written "2025-10-26 02:20:00 CET" (fraction of a second allowed).
// The abbreviation says which of two readings is meant when clocks go back, and is checked.
Instant wall_clock(const date::time_zone* zone, const std::string& text) {
  // The stream reads the date, the time with its fraction down to nanoseconds, then the next word
  // as the abbreviation. That word may also be a numeric one such as "+1030", which is how Lord
  // Howe's zone is written.
  std::istringstream in(text);
  date::local_time<nanoseconds> local;
  std::string abbreviation;
  in >> date::parse("%F %T", local) >> abbreviation;
  EXPECT_FALSE(in.fail()) << text;
  // Zone rules are looked up by whole second, so the fraction is dropped for the lookup only;
  // local keeps it for the result.
  const date::local_info info = zone->get_info(date::floor<seconds>(local));
  // A time that the clocks skip has no offset of its own, so a case written with one is a mistake
  // in the test data.
  EXPECT_NE(info.result, date::local_info::nonexistent) << text;
  // In a repeated hour, first holds the offset before the change and second the one after it.
  // "2025-10-26 02:20:00 CET" takes second and gives 01:20 UTC, while the same time with CEST
  // takes first and gives 00:20 UTC. For a time that occurs once only first is filled in.
  const date::sys_info& chosen =
      info.result == date::local_info::ambiguous && info.second.abbrev == abbreviation ? info.second
                                                                                       : info.first;
  // Catches a wrong abbreviation in the test data, such as CET for a day in June, which would
  // otherwise be read as CEST without notice.
  EXPECT_EQ(chosen.abbrev, abbreviation) << text;
  // The local count is first taken as if it were UTC, then moved by the offset: 02:00 CEST less
  // two hours is 00:00 UTC.
  return Instant{local.time_since_epoch()} - chosen.offset;
}

// "2025-10-26 02:15:00 CET", or "none".
std::string describe(const date::time_zone* zone, std::optional<Instant> instant) {
  if (!instant) {
    return "none";
  }
  // Without the floor, %T would print the nine decimals of a nanosecond instant and no expected
  // text would match. The text therefore hides any fraction, which check_cases tests separately.
  return date::format("%F %T %Z", date::make_zoned(zone, date::floor<seconds>(*instant)));
}

// The arguments follow the field order of Schedule, which the aggregate below depends on. A
// weekday or day left out stays empty instead of becoming 0, so the defaults of the schedule code
// are tested too.
Schedule make(Frequency frequency, std::uint32_t hour, std::uint32_t minute,
              std::optional<std::uint8_t> weekday = std::nullopt,
              std::optional<std::uint32_t> day_of_month = std::nullopt) {
  return Schedule{frequency, hour, minute, weekday, day_of_month};
}

// Both times are in the form that wall_clock reads and describe writes; expected may also be
// "none".
struct Case {
  const char* what;
  Schedule schedule;
  const char* reference;
  const char* expected;
};

// Runs each case in one zone. An unknown zone name makes locate_zone throw, which fails the test
// before any case runs.
void check_cases(const char* zone_name, std::initializer_list<Case> cases) {
  const date::time_zone* zone = date::locate_zone(zone_name);
  for (const Case& c : cases) {
    const std::optional<Instant> next =
        next_run_after(c.schedule, wall_clock(zone, c.reference), zone);
    EXPECT_EQ(describe(zone, next), c.expected) << c.what << ", reference " << c.reference;
    if (next) {
      // Shows that no second or fraction of the reference leaks into the result, as it could with
      // 01:59:59.999999999. Counting from the UTC epoch works because the offsets in these cases
      // are whole minutes.
      EXPECT_EQ(next->time_since_epoch() % std::chrono::minutes{1}, nanoseconds{0}) << c.what;
    }
  }
}

// Clocks in Paris go forward on 2025-03-30 at 02:00 and back on 2025-10-26 at 03:00.
constexpr const char* kParis = "Europe/Paris";

// The last two cases depend on a repeated time resolving to its earlier instant. On 2025-10-26,
// 02:30 means 00:30 UTC. A reference at 02:10 CET is 01:10 UTC, so that slot is already past
// although the wall clock shows an earlier time, and the run moves to the 27th.
TEST(NextRunAfter, Daily) {
  check_cases(kParis, {
                          {"just before", make(Frequency::daily, 2, 0), "2025-06-02 01:59:59 CEST",
                           "2025-06-02 02:00:00 CEST"},
                          {"a nanosecond before", make(Frequency::daily, 2, 0),
                           "2025-06-02 01:59:59.999999999 CEST", "2025-06-02 02:00:00 CEST"},
                          {"equal is not later", make(Frequency::daily, 2, 0),
                           "2025-06-02 02:00:00 CEST", "2025-06-03 02:00:00 CEST"},
                          {"a nanosecond after", make(Frequency::daily, 2, 0),
                           "2025-06-02 02:00:00.000000001 CEST", "2025-06-03 02:00:00 CEST"},
                          {"local date ahead of the UTC date", make(Frequency::daily, 1, 0),
                           "2025-06-02 00:30:00 CEST", "2025-06-02 01:00:00 CEST"},
                          {"into the next year", make(Frequency::daily, 2, 0),
                           "2025-12-31 03:00:00 CET", "2026-01-01 02:00:00 CET"},
                          {"hour and minute clamped", make(Frequency::daily, 99, 99),
                           "2025-06-02 12:00:00 CEST", "2025-06-02 23:59:00 CEST"},
                          {"weekday and day of month not read", make(Frequency::daily, 2, 0, 4, 20),
                           "2025-06-02 12:00:00 CEST", "2025-06-03 02:00:00 CEST"},
                          {"repeated local time: the first one", make(Frequency::daily, 2, 30),
                           "2025-10-26 00:00:00 CEST", "2025-10-26 02:30:00 CEST"},
                          {"no second run in the repeated hour", make(Frequency::daily, 2, 30),
                           "2025-10-26 02:40:00 CEST", "2025-10-27 02:30:00 CET"},
                          {"reference in the second reading", make(Frequency::daily, 2, 30),
                           "2025-10-26 02:10:00 CET", "2025-10-27 02:30:00 CET"},
                      });
}

// The candidate is built with the reference's own offset, then moved by one elapsed hour if it is
// not later. From 02:20 CEST (00:20 UTC) the candidate 00:15 UTC has passed, so 01:15 UTC follows,
// which reads 02:15 CET. From 01:20 CET on the March night the same step gives 01:15 UTC, which
// reads 03:15 CEST.
TEST(NextRunAfter, Hourly) {
  check_cases(
      kParis,
      {
          {"minute passed", make(Frequency::hourly, 2, 15), "2025-06-02 10:20:00 CEST",
           "2025-06-02 11:15:00 CEST"},
          {"minute ahead", make(Frequency::hourly, 2, 15), "2025-06-02 10:10:00 CEST",
           "2025-06-02 10:15:00 CEST"},
          {"equal is not later", make(Frequency::hourly, 2, 15), "2025-06-02 10:15:00 CEST",
           "2025-06-02 11:15:00 CEST"},
          {"hour not read", make(Frequency::hourly, 23, 15), "2025-06-02 10:10:00 CEST",
           "2025-06-02 10:15:00 CEST"},
          {"minute clamped", make(Frequency::hourly, 2, 75), "2025-06-02 10:20:00 CEST",
           "2025-06-02 10:59:00 CEST"},
          {"across midnight", make(Frequency::hourly, 2, 15), "2025-06-02 23:30:00 CEST",
           "2025-06-03 00:15:00 CEST"},
          {"over the skipped hour", make(Frequency::hourly, 2, 15), "2025-03-30 01:20:00 CET",
           "2025-03-30 03:15:00 CEST"},
          {"into the repeated hour", make(Frequency::hourly, 2, 15), "2025-10-26 01:50:00 CEST",
           "2025-10-26 02:15:00 CEST"},
          {"first to second reading", make(Frequency::hourly, 2, 15), "2025-10-26 02:20:00 CEST",
           "2025-10-26 02:15:00 CET"},
          {"within the second reading", make(Frequency::hourly, 2, 15), "2025-10-26 02:10:00 CET",
           "2025-10-26 02:15:00 CET"},
          // Never an instant before the reference, which would start the job again at every pass.
          {"after the second reading", make(Frequency::hourly, 2, 15), "2025-10-26 02:20:00 CET",
           "2025-10-26 03:15:00 CET"},
      });
}

// The hour must be cut on the local clock. In Kolkata 10:20 is 04:50 UTC; minute 15 of the UTC
// hour would lead to 05:15 UTC, or 10:45 local, instead of 11:15.
TEST(NextRunAfter, HourlyWithOffsetsOfHalfAnHour) {
  check_cases("Asia/Kolkata", {
                                  {"local hour, not UTC hour", make(Frequency::hourly, 0, 15),
                                   "2025-06-02 10:20:00 IST", "2025-06-02 11:15:00 IST"},
                              });
  // Clocks there go forward from 02:00 to 02:30 on 2025-10-05: 02:15 was skipped, 03:15 is next.
  check_cases("Australia/Lord_Howe", {
                                         {"after a half-hour jump", make(Frequency::hourly, 0, 15),
                                          "2025-10-05 02:40:00 +11", "2025-10-05 03:15:00 +11"},
                                     });
}

// The weekday is compared with the ISO number less one, so Monday is 0. Unlike hour and minute it
// is not clamped: 7 equals no day, the search runs through its 21 days and gives nothing.
TEST(NextRunAfter, Weekly) {
  check_cases(kParis, {
                          {"Sunday, hour passed", make(Frequency::weekly, 8, 0, 6),
                           "2025-06-08 09:00:00 CEST", "2025-06-15 08:00:00 CEST"},
                          {"Sunday, hour ahead", make(Frequency::weekly, 8, 0, 6),
                           "2025-06-08 07:00:00 CEST", "2025-06-08 08:00:00 CEST"},
                          {"no weekday is Monday", make(Frequency::weekly, 8, 0),
                           "2025-06-08 09:00:00 CEST", "2025-06-09 08:00:00 CEST"},
                          {"no weekday, same Monday", make(Frequency::weekly, 8, 0),
                           "2025-06-09 07:00:00 CEST", "2025-06-09 08:00:00 CEST"},
                          {"no weekday, Monday passed", make(Frequency::weekly, 8, 0),
                           "2025-06-09 09:00:00 CEST", "2025-06-16 08:00:00 CEST"},
                          {"2 is Wednesday", make(Frequency::weekly, 8, 0, 2),
                           "2025-06-02 09:00:00 CEST", "2025-06-04 08:00:00 CEST"},
                          {"day of month not read", make(Frequency::weekly, 8, 0, 0, 31),
                           "2025-06-02 09:00:00 CEST", "2025-06-09 08:00:00 CEST"},
                          {"weekday out of range", make(Frequency::weekly, 8, 0, 7),
                           "2025-06-02 09:00:00 CEST", "none"},
                      });
}

// The day is first clamped to 1 to 31, then cut to the length of each month tried: 45 becomes 31,
// then 30 in June. Each month starts again from the wanted day, not from the last run, so 29 falls
// on 28 February and returns to 29 March.
TEST(NextRunAfter, Monthly) {
  check_cases(
      kParis,
      {
          {"31 in April", make(Frequency::monthly, 23, 0, std::nullopt, 31),
           "2025-04-15 12:00:00 CEST", "2025-04-30 23:00:00 CEST"},
          {"31 after April's last day", make(Frequency::monthly, 23, 0, std::nullopt, 31),
           "2025-04-30 23:30:00 CEST", "2025-05-31 23:00:00 CEST"},
          {"30 in a leap February", make(Frequency::monthly, 2, 0, std::nullopt, 30),
           "2024-02-01 00:00:00 CET", "2024-02-29 02:00:00 CET"},
          {"30 in another February", make(Frequency::monthly, 2, 0, std::nullopt, 30),
           "2025-02-01 00:00:00 CET", "2025-02-28 02:00:00 CET"},
          {"29 back to the 29th after February", make(Frequency::monthly, 2, 0, std::nullopt, 29),
           "2025-02-28 03:00:00 CET", "2025-03-29 02:00:00 CET"},
          {"no day is the 1st", make(Frequency::monthly, 2, 0), "2025-06-15 12:00:00 CEST",
           "2025-07-01 02:00:00 CEST"},
          {"December into January", make(Frequency::monthly, 2, 0, std::nullopt, 10),
           "2025-12-20 12:00:00 CET", "2026-01-10 02:00:00 CET"},
          {"day 0 is the 1st", make(Frequency::monthly, 2, 0, std::nullopt, 0),
           "2025-06-15 12:00:00 CEST", "2025-07-01 02:00:00 CEST"},
          {"day above 31 is the last", make(Frequency::monthly, 2, 0, std::nullopt, 45),
           "2025-06-15 12:00:00 CEST", "2025-06-30 02:00:00 CEST"},
          {"weekday not read", make(Frequency::monthly, 2, 0, 3, 20), "2025-06-15 12:00:00 CEST",
           "2025-06-20 02:00:00 CEST"},
      });
}

// The runs of a job over the nights when clocks change, each run ending ten minutes after its
// start (its end is the reference of the next one).
TEST(NextRunAfter, NightsWhenClocksChangeKeepEveryPeriodAndRunOnce) {
  struct Sequence {
    const char* what;
    const char* zone;
    Schedule schedule;
    const char* first_reference;
    // The expected runs in order, as describe writes them; their number also sets how many times
    // the next run is asked for.
    std::vector<std::string> runs;
  };
  // Paris jumps from 02:00 to 03:00 on 2025-03-30 and 2027-03-28, and goes back from 03:00 to
  // 02:00 on 2025-10-26; Lord Howe jumps from 02:00 to 02:30 on 2025-10-05.
  const Sequence sequences[] = {
      {"daily in the gap",
       kParis,
       make(Frequency::daily, 2, 30),
       "2025-03-29 00:00:00 CET",
       {"2025-03-29 02:30:00 CET", "2025-03-30 03:00:00 CEST", "2025-03-31 02:30:00 CEST"}},
      {"daily at the start of the gap",
       kParis,
       make(Frequency::daily, 2, 0),
       "2025-03-29 12:00:00 CET",
       {"2025-03-30 03:00:00 CEST", "2025-03-31 02:00:00 CEST"}},
      {"daily at the end of the gap",
       kParis,
       make(Frequency::daily, 3, 0),
       "2025-03-29 12:00:00 CET",
       {"2025-03-30 03:00:00 CEST", "2025-03-31 03:00:00 CEST"}},
      {"weekly on the Sunday of the gap",
       kParis,
       make(Frequency::weekly, 2, 30, 6),
       "2025-03-22 12:00:00 CET",
       {"2025-03-23 02:30:00 CET", "2025-03-30 03:00:00 CEST", "2025-04-06 02:30:00 CEST"}},
      {"monthly on the day of the gap",
       kParis,
       make(Frequency::monthly, 2, 30, std::nullopt, 28),
       "2027-02-01 00:00:00 CET",
       {"2027-02-28 02:30:00 CET", "2027-03-28 03:00:00 CEST", "2027-04-28 02:30:00 CEST"}},
      {"hourly over the gap",
       kParis,
       make(Frequency::hourly, 0, 15),
       "2025-03-30 00:00:00 CET",
       {"2025-03-30 00:15:00 CET", "2025-03-30 01:15:00 CET", "2025-03-30 03:15:00 CEST",
        "2025-03-30 04:15:00 CEST"}},
      {"daily in a half-hour gap",
       "Australia/Lord_Howe",
       make(Frequency::daily, 2, 15),
       "2025-10-04 12:00:00 +1030",
       {"2025-10-05 02:30:00 +11", "2025-10-06 02:15:00 +11"}},
      {"daily in the repeated hour",
       kParis,
       make(Frequency::daily, 2, 30),
       "2025-10-25 00:00:00 CEST",
       {"2025-10-25 02:30:00 CEST", "2025-10-26 02:30:00 CEST", "2025-10-27 02:30:00 CET"}},
      {"weekly in the repeated hour",
       kParis,
       make(Frequency::weekly, 2, 30, 6),
       "2025-10-20 00:00:00 CEST",
       {"2025-10-26 02:30:00 CEST", "2025-11-02 02:30:00 CET"}},
      {"hourly over the repeated hour",
       kParis,
       make(Frequency::hourly, 0, 15),
       "2025-10-26 01:00:00 CEST",
       {"2025-10-26 01:15:00 CEST", "2025-10-26 02:15:00 CEST", "2025-10-26 02:15:00 CET",
        "2025-10-26 03:15:00 CET"}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.what);
    const date::time_zone* zone = date::locate_zone(sequence.zone);
    Instant reference = wall_clock(zone, sequence.first_reference);
    std::vector<std::string> runs;
    // The number of steps is fixed, so a result that failed to advance would end in a wrong list
    // and not in an endless loop.
    for (size_t i = 0; i < sequence.runs.size(); ++i) {
      const std::optional<Instant> next = next_run_after(sequence.schedule, reference, zone);
      runs.push_back(describe(zone, next));
      // Without a run there is no next reference. The "none" already stored makes the comparison
      // below fail and shows where the sequence broke off.
      if (!next) {
        break;
      }
      // The ten minutes put the reference just past the slot, where a double run would show. After
      // the run at 03:00 CEST that replaces the skipped 02:30, the same date gives 03:00 again,
      // which is not later than 03:10, so the next day is taken.
      reference = *next + std::chrono::minutes{10};
    }
    EXPECT_EQ(runs, sequence.runs);
  }
}

// 2 June 2025 is both a Monday and the 2nd, so the second case has a slot ahead under every other
// frequency and still gives nothing.
TEST(NextRunAfter, ManualNeverRuns) {
  check_cases(kParis,
              {
                  {"manual", make(Frequency::manual, 2, 0), "2025-06-02 01:00:00 CEST", "none"},
                  {"manual with every field", make(Frequency::manual, 2, 0, 0, 2),
                   "2025-06-01 01:00:00 CEST", "none"},
              });
}

TEST(NextRunAfter, NullZoneIsUtc) {
  // Built from a UTC date because wall_clock needs a zone to read its text.
  const Instant reference =
      Instant{date::sys_days{date::year{2025} / 6 / 2}} + std::chrono::hours{1};
  EXPECT_EQ(next_run_after(make(Frequency::daily, 2, 0), reference, nullptr),
            reference + std::chrono::hours{1});
}

// The search works in whole seconds, which reach further than Instant, and the result is compared
// with the largest Instant before it is converted. Past the upper end the answer is nothing, not
// an overflowed date. At the lower end the reference is rounded down, and the run found must still
// lie after Instant::min().
TEST(NextRunAfter, EndsOfTheRangeOfInstants) {
  const date::time_zone* zone = date::locate_zone(kParis);
  for (const Frequency frequency :
       {Frequency::hourly, Frequency::daily, Frequency::weekly, Frequency::monthly}) {
    const Schedule schedule = make(frequency, 23, 59);
    EXPECT_EQ(next_run_after(schedule, Instant::max(), zone), std::nullopt)
        << frequency_name(frequency);
    const std::optional<Instant> first = next_run_after(schedule, Instant::min(), zone);
    ASSERT_TRUE(first.has_value()) << frequency_name(frequency);
    EXPECT_GT(*first, Instant::min());
  }
}

// Seconds are cut off, not rounded: 12:48:59.9 stays 12:48. Day, month and year must come from the
// shifted time as well: 08:48 in Tokyo on 1 January 2026 is still 23:48 UTC on 31 December 2025.
TEST(FrenchDateTime, WritesTheWallClockOfTheZoneToTheMinute) {
  const date::time_zone* paris = date::locate_zone(kParis);
  const std::tuple<const date::time_zone*, const char*, const char*> cases[] = {
      {paris, "2027-05-14 12:48:59.9 CEST", "14 mai 2027 à 12:48"},
      {paris, "2025-02-01 09:05:00 CET", "01 févr. 2025 à 09:05"},
      {paris, "2025-12-31 23:59:00 CET", "31 déc. 2025 à 23:59"},
      {paris, "2025-10-26 02:30:00 CET", "26 oct. 2025 à 02:30"},
      {date::locate_zone("Asia/Tokyo"), "2026-01-01 08:48:00 JST", "01 janv. 2026 à 08:48"},
  };
  for (const auto& [zone, wall, text] : cases) {
    EXPECT_EQ(french_date_time(wall_clock(zone, wall), zone), text);
  }
  // Without a zone: UTC.
  EXPECT_EQ(french_date_time(wall_clock(paris, "2027-05-14 12:48:00 CEST"), nullptr),
            "14 mai 2027 à 10:48");
}

TEST(ParseFrequency, AcceptsTheFiveNamesTrimmedInAnyAsciiCase) {
  const struct {
    const char* text;
    Frequency expected;
  } cases[] = {
      {"manual", Frequency::manual},
      {"hourly", Frequency::hourly},
      {"  Weekly\t\n", Frequency::weekly},
      {"MONTHLY", Frequency::monthly},
      {"\u00A0daily\u3000\u2009", Frequency::daily},
      {"", Frequency::manual},
      {" \u2003 ", Frequency::manual},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_frequency(c.text), c.expected) << c.text;
  }
  // Both functions use the same table of names, so this round trip alone would not notice a table
  // ordered differently from the enum; the literal cases above do.
  for (const Frequency f : {Frequency::manual, Frequency::hourly, Frequency::daily,
                            Frequency::weekly, Frequency::monthly}) {
    EXPECT_EQ(parse_frequency(frequency_name(f)), f);
  }
}

// U+200B is not in the White_Space property, so it is not trimmed, and U+0130 is not an ASCII
// letter, so it is not folded to i. A lone \xC3 starts a UTF-8 sequence that never ends; trimming
// stops there and the name no longer matches.
TEST(ParseFrequency, RefusesAnythingElseQuotingTheTextAsGiven) {
  for (const std::string text :
       std::initializer_list<const char*>{"yearly", " bad ", "dai ly", "dailyx", "DA\u0130LY",
                                          "\u200Bdaily", "daily\xC3", "\xC3"}) {
    const auto parsed = parse_frequency(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), "fréquence de planification inconnue: " + text);
  }
}

TEST(LocalZone, AlwaysGivesAZone) {
  EXPECT_NE(local_zone(), nullptr);
}

// Sets TZ (or, with nothing, unsets it) for the object's lifetime.
class ScopedTz {
 public:
  explicit ScopedTz(const std::optional<std::string>& value) {
    // The old value is copied before TZ is set, since the pointer from getenv may no longer be
    // valid after setenv.
    if (const char* before = std::getenv("TZ")) {
      previous_ = before;
    }
    set(value);
  }
  ~ScopedTz() { set(previous_); }
  // A copy would restore TZ a second time, possibly in the middle of another object's lifetime.
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  // Keeps an empty value apart from none: an empty TZ is set and means UTC, while an absent one
  // leads to the system's zone.
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("TZ", value->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  // Stays empty when TZ was not set, so that the destructor unsets it again.
  std::optional<std::string> previous_;
};

TEST(LocalZone, FollowsTzWhenItNamesAZoneElseTheSystemZone) {
  // Asked from the library so that the expected values fit whatever zone the machine uses.
  const std::string system = date::current_zone()->name();
  // A path counts only if, once normalized or resolved, it lies below the database folder.
  // "/usr/share/zoneinfo" itself becomes "." and "/etc/passwd" begins with "..", so both fall back
  // to the system's zone. A relative text is looked up as a zone name, never opened as a path, and
  // the POSIX rule fails that lookup.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, system},
      {"Asia/Tokyo", "Asia/Tokyo"},
      {":America/New_York", "America/New_York"},
      {"/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
      {":/usr/share/zoneinfo/Australia/../Europe/Paris", "Europe/Paris"},
      {"", "UTC"},
      {":", "UTC"},
      {"Nowhere/Atlantis", system},
      {"../../../etc/passwd", system},
      {"/etc/passwd", system},
      {"/usr/share/zoneinfo", system},
      {"CET-1CEST,M3.5.0,M10.5.0/3", system},
  };
  for (const auto& [tz, expected] : cases) {
    // Lives for one pass, so TZ is restored before the next case, even when the assertion below
    // leaves the test early.
    ScopedTz scoped(tz);
    const date::time_zone* zone = local_zone();
    ASSERT_NE(zone, nullptr) << tz.value_or("(unset)");
    EXPECT_EQ(zone->name(), expected) << tz.value_or("(unset)");
  }
}

// A daily job at 02:00 read in Tokyo (UTC+9, no daylight saving) falls at 17:00 UTC.
TEST(LocalZone, SchedulesAreReadInTheZoneOfTz) {
  ScopedTz tokyo("Asia/Tokyo");
  const Schedule daily{Frequency::daily, 2, 0, std::nullopt, std::nullopt};
  // 16:00 UTC on the 10th is already 01:00 on the 11th in Tokyo, so the run is one hour away. Read
  // in UTC, the same schedule would give 02:00 UTC on the 11th.
  const Instant reference = date::sys_days{date::year{2025} / 6 / 10} + std::chrono::hours(16);
  EXPECT_EQ(next_run_after(daily, reference, local_zone()),
            Instant{date::sys_days{date::year{2025} / 6 / 10} + std::chrono::hours(17)});
}

}  // namespace
}  // namespace kesto
