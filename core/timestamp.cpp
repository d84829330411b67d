/*
 * Turns instants into the one text form the program stores and reads RFC 3339 text back into
 * instants. Formatting splits the instant into a UTC day and a time of day, then picks the
 * shortest exact fraction. Parsing moves one position through the text by way of read_digits and
 * expect, and checks the ranges of the date and time once the whole text has been consumed.
 */
#include "core/timestamp.h"

#include <cstdio>

namespace kesto {
namespace {

using namespace std::chrono;

// Reads exactly count digits. On failure neither pos nor out changes.
bool read_digits(std::string_view text, size_t& pos, size_t count, int& out) {
  if (pos + count > text.size()) {
    return false;
  }
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char wanted) {
  if (pos < text.size() && text[pos] == wanted) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

Instant now_utc() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

std::string format_timestamp(Instant instant) {
  // floor rounds towards the past, so the time of day is not negative even before 1970: one second
  // before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(instant);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{instant - day};
  char buffer[64];
  int length = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
      static_cast<int>(tod.seconds().count()));
  const long long nanos = tod.subseconds().count();
  if (nanos != 0) {
    // The coarsest unit that divides evenly wins, and zeros within it stay: 120,000,000 ns is
    // written ".120", 1,500 ns ".000001500".
    if (nanos % 1'000'000 == 0) {
      length +=
          std::snprintf(buffer + length, sizeof buffer - length, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%06lld", nanos / 1'000);
    } else {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%09lld", nanos);
    }
  }
  return std::string(buffer, length) + "+00:00";
}

std::string now_timestamp() {
  return format_timestamp(now_utc());
}

std::optional<Instant> parse_timestamp(std::string_view text) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  long long nanos = 0;
  if (expect(text, pos, '.')) {
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) {
      return std::nullopt;
    }
    // Scales a short fraction up to nanoseconds: ".5" gives 5 after one digit, and eight
    // multiplications make it 500,000,000.
    for (int i = digits; i < 9; ++i) {
      nanos *= 10;
    }
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // A leap second (60) is accepted as RFC 3339 allows it and folds onto the next second.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60 || y < 1678 || y > 2261) {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 00:30 at +01:00 becomes 23:30 of the day before, while
  // -05:30 gives -330 minutes and so adds five and a half hours.
  return Instant{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos} -
         minutes{offset_minutes};
}

}  // namespace kesto
