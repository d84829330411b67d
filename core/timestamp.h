// Timestamps as the whole program writes them: instants in UTC, as RFC 3339 text with the offset
// "+00:00" and the shortest exact fraction of a second among none, 3, 6 or 9 digits. Stored times
// are compared and ordered as text, so every writer must go through format_timestamp.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current instant (system clock, UTC).
Instant now_utc();

// "2025-03-01T02:00:00.123456700+00:00".
std::string format_timestamp(Instant instant);

// format_timestamp(now_utc()).
std::string now_timestamp();

// Reads an RFC 3339 date-time with any offset ("Z" or "±hh:mm") and any number of fraction digits
// (beyond 9 they are truncated). The date and time separator may be "T", "t" or a blank.
// Returns nothing for any other text, including trailing characters, and for instants outside
// the range of Instant (years 1678 to 2261).
std::optional<Instant> parse_timestamp(std::string_view text);

}  // namespace kesto
