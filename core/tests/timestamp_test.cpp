/*
 * Checks that an Instant survives the way to text and back to the nanosecond, and that incomplete
 * or impossible text is refused. One table drives both directions; the other test only reads.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

using namespace std::chrono;

TEST(Timestamp, WritesTheShortestExactFraction) {
  // The fraction takes 0, 3, 6 or 9 digits: 123456700 ns would fit in seven but is written with
  // nine.
  const Instant base = Instant{sys_days{year{2025} / March / 1}} + hours{2};
  const struct {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2025-03-01T02:00:00+00:00"},
      {milliseconds{123}, "2025-03-01T02:00:00.123+00:00"},
      {microseconds{123456}, "2025-03-01T02:00:00.123456+00:00"},
      {nanoseconds{123456700}, "2025-03-01T02:00:00.123456700+00:00"},
      {nanoseconds{1}, "2025-03-01T02:00:00.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(base + c.fraction), c.text);
    EXPECT_EQ(parse_timestamp(c.text), base + c.fraction) << c.text;
  }
}

TEST(Timestamp, ReadsOffsetsAndRefusesOtherText) {
  const Instant expected = Instant{sys_days{year{2024} / December / 31}} + hours{23};
  // The offset is subtracted: 01:00 at +02:00 is 23:00 UTC on the day before, in the previous
  // year.
  EXPECT_EQ(parse_timestamp("2025-01-01T01:00:00+02:00"), expected);
  EXPECT_EQ(parse_timestamp("2024-12-31T23:00:00Z"), expected);
  // A tenth digit is below a nanosecond and is dropped.
  EXPECT_EQ(parse_timestamp("2024-12-31 23:00:00.0000000001Z"), expected);
  for (const char* bad : {"", "2024-12-31", "2024-12-31T23:00:00", "2024-12-31T23:00:00Zx",
                          "2024-02-30T00:00:00Z", "2024-12-31T24:00:00Z", "garbage"}) {
    EXPECT_FALSE(parse_timestamp(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kesto
