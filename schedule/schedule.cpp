#include "schedule/schedule.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>

namespace kesto {
namespace {

using Seconds = std::chrono::seconds;
using SysSeconds = date::sys_seconds;
using LocalSeconds = date::local_seconds;

// Where the system's time-zone database lives, as the date library reads it.
constexpr std::string_view kZoneDatabase = "/usr/share/zoneinfo";

// The months as fr-FR writes them in a short date ("01 févr. 2025").
constexpr std::array<std::string_view, 12> kShortMonths = {"janv.", "févr.", "mars",  "avr.",
                                                           "mai",   "juin",  "juil.", "août",
                                                           "sept.", "oct.",  "nov.",  "déc."};

constexpr std::array<std::string_view, 5> kFrequencyNames = {"manual", "hourly", "daily", "weekly",
                                                             "monthly"};

// The Unicode White_Space property, written out so that the library needs no Unicode database.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence that starts at `pos`; returns its length, or 0 when it is not a
// well-formed scalar value.
size_t decode_utf8(std::string_view text, size_t pos, char32_t& out) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (pos + length > text.size()) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (next & 0x3F);
  }
  constexpr std::array<char32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  out = value;
  return length;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  char32_t c = 0;
  while (begin < text.size()) {
    const size_t length = decode_utf8(text, begin, c);
    if (length == 0 || !is_white_space(c)) {
      break;
    }
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (decode_utf8(text, start, c) != end - start || !is_white_space(c)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

Seconds offset_at(const date::time_zone* zone, SysSeconds instant) {
  return zone == nullptr ? Seconds{0} : zone->get_info(instant).offset;
}

// The UTC instant of a local time: the first instant after the gap when clocks going forward
// skip it (a slot at 02:30 on the night they jump from 02:00 to 03:00 runs at 03:00, so that the
// day, week or month keeps its run), the earlier one when it occurs twice.
SysSeconds to_utc(const date::time_zone* zone, LocalSeconds local) {
  const SysSeconds as_utc{local.time_since_epoch()};
  if (zone == nullptr) {
    return as_utc;
  }
  const date::local_info info = zone->get_info(local);
  switch (info.result) {
    case date::local_info::nonexistent:
      return info.second.begin;
    case date::local_info::ambiguous:
      return std::min(as_utc - info.first.offset, as_utc - info.second.offset);
    default:
      return as_utc - info.first.offset;
  }
}

// The reference read on the wall clock, to the second. Candidates are whole seconds, so one is
// later than the reference exactly when it is later than the reference's whole second.
struct Reference {
  SysSeconds utc;
  Seconds offset;
  LocalSeconds local() const { return LocalSeconds{(utc + offset).time_since_epoch()}; }
  date::local_days date() const { return date::floor<date::days>(local()); }
};

class CandidateSearch {
 public:
  CandidateSearch(const date::time_zone* zone, const Reference& reference, Seconds time_of_day)
      : zone_(zone), reference_(reference), time_of_day_(time_of_day) {}

  // The candidate of a local date when it exists and is strictly later than the reference.
  std::optional<SysSeconds> accepted(date::local_days day) const {
    const SysSeconds candidate = to_utc(zone_, day + time_of_day_);
    if (candidate > reference_.utc) {
      return candidate;
    }
    return std::nullopt;
  }

 private:
  const date::time_zone* zone_;
  Reference reference_;
  Seconds time_of_day_;
};

// The wanted minute in the hour that holds the reference, read with the reference's own offset,
// or one hour later. Reading that hour through the zone instead would, in the hour that occurs
// twice when clocks go back, give an instant up to two hours back and so a result in the past.
SysSeconds next_hourly(const Reference& reference, std::chrono::minutes minute) {
  const LocalSeconds hour_start = date::floor<std::chrono::hours>(reference.local());
  const SysSeconds candidate =
      SysSeconds{(hour_start + minute).time_since_epoch()} - reference.offset;
  return candidate > reference.utc ? candidate : candidate + std::chrono::hours{1};
}

std::optional<SysSeconds> next_daily(const CandidateSearch& search, date::local_days from) {
  for (int i = 0; i < 8; ++i) {
    if (auto found = search.accepted(from + date::days{i})) {
      return found;
    }
  }
  return std::nullopt;
}

std::optional<SysSeconds> next_weekly(const CandidateSearch& search, date::local_days from,
                                      unsigned weekday) {
  for (int i = 0; i < 21; ++i) {
    const date::local_days day = from + date::days{i};
    if (date::weekday{day}.iso_encoding() - 1 != weekday) {
      continue;
    }
    if (auto found = search.accepted(day)) {
      return found;
    }
  }
  return std::nullopt;
}

std::optional<SysSeconds> next_monthly(const CandidateSearch& search, date::local_days from,
                                       unsigned wanted_day) {
  const date::year_month_day from_date{from};
  const date::year_month first_month = from_date.year() / from_date.month();
  for (int i = 0; i < 14; ++i) {
    const date::year_month month = first_month + date::months{i};
    const unsigned last = static_cast<unsigned>((month / date::last).day());
    const date::local_days day{month / date::day{std::min(wanted_day, last)}};
    if (auto found = search.accepted(day)) {
      return found;
    }
  }
  return std::nullopt;
}

std::optional<SysSeconds> next_run_seconds(const Schedule& schedule, const Reference& reference,
                                           const date::time_zone* zone) {
  const std::chrono::minutes minute{std::min<std::uint32_t>(schedule.minute, 59)};
  const std::chrono::hours hour{std::min<std::uint32_t>(schedule.hour, 23)};
  const CandidateSearch search(zone, reference, hour + minute);
  switch (schedule.frequency) {
    case Frequency::manual:
      return std::nullopt;
    case Frequency::hourly:
      return next_hourly(reference, minute);
    case Frequency::daily:
      return next_daily(search, reference.date());
    case Frequency::weekly:
      return next_weekly(search, reference.date(), schedule.weekday.value_or(0));
    case Frequency::monthly:
      return next_monthly(search, reference.date(),
                          std::clamp<std::uint32_t>(schedule.day_of_month.value_or(1), 1, 31));
  }
  return std::nullopt;
}

const date::time_zone* find_zone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The zone that a value of TZ names, read as the C library reads it: an optional leading ':', then
// either a name of the time-zone database or the path of one of its files; an empty value is UTC.
// Null for anything else (a rule written out in the POSIX form, a name the database lacks, a file
// outside it): the caller then takes the system's zone.
const date::time_zone* zone_named_by_tz(std::string_view tz) {
  if (!tz.empty() && tz.front() == ':') {
    tz.remove_prefix(1);
  }
  if (tz.empty()) {
    return find_zone("UTC");
  }
  const std::filesystem::path path(tz);
  if (!path.is_absolute()) {
    return find_zone(std::string(tz));
  }
  const std::filesystem::path database(kZoneDatabase);
  std::error_code error;
  for (const auto& file : {path.lexically_normal(), std::filesystem::canonical(path, error)}) {
    const std::filesystem::path name = file.lexically_relative(database);
    if (!name.empty() && *name.begin() != ".." && *name.begin() != ".") {
      if (const date::time_zone* zone = find_zone(name.string())) {
        return zone;
      }
    }
  }
  return nullptr;
}

}  // namespace

std::string_view frequency_name(Frequency frequency) {
  return kFrequencyNames[static_cast<size_t>(frequency)];
}

tl::expected<Frequency, std::string> parse_frequency(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) {
    return Frequency::manual;
  }
  for (size_t i = 0; i < kFrequencyNames.size(); ++i) {
    if (equals_ignoring_ascii_case(trimmed, kFrequencyNames[i])) {
      return static_cast<Frequency>(i);
    }
  }
  return tl::make_unexpected("fréquence de planification inconnue: " + std::string(text));
}

std::optional<Instant> next_run_after(const Schedule& schedule, Instant reference,
                                      const date::time_zone* zone) {
  try {
    const SysSeconds utc = date::floor<Seconds>(reference);
    const std::optional<SysSeconds> found =
        next_run_seconds(schedule, Reference{utc, offset_at(zone, utc)}, zone);
    if (!found || *found > date::floor<Seconds>(Instant::max())) {
      return std::nullopt;
    }
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(*found);
  } catch (const std::exception&) {
    // The zone's rules could not be read from the system's time-zone database.
    return std::nullopt;
  }
}

std::string french_date_time(Instant instant, const date::time_zone* zone) {
  const SysSeconds utc = date::floor<Seconds>(instant);
  Seconds offset{0};
  try {
    offset = offset_at(zone, utc);
  } catch (const std::exception&) {
    // The zone's rules could not be read: the time stays in UTC.
  }
  const auto local =
      date::floor<std::chrono::minutes>(LocalSeconds{(utc + offset).time_since_epoch()});
  const date::local_days day = date::floor<date::days>(local);
  const date::year_month_day date{day};
  const date::hh_mm_ss<std::chrono::minutes> time{local - day};
  const auto two_digits = [](unsigned value) {
    return std::string(value < 10 ? "0" : "") + std::to_string(value);
  };
  return two_digits(static_cast<unsigned>(date.day())) + " " +
         std::string(kShortMonths[static_cast<unsigned>(date.month()) - 1]) + " " +
         std::to_string(static_cast<int>(date.year())) + " à " +
         two_digits(static_cast<unsigned>(time.hours().count())) + ":" +
         two_digits(static_cast<unsigned>(time.minutes().count()));
}

const date::time_zone* local_zone() {
  if (const char* tz = std::getenv("TZ")) {
    if (const date::time_zone* zone = zone_named_by_tz(tz)) {
      return zone;
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace kesto
