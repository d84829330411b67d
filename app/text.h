// Unicode text rules shared by the back end, on UTF-8 strings (ICU underneath): white-space
// trimming, full lower-casing, counting characters. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kesto {

// Removes Unicode white space (the White_Space property) from both ends.
std::string trim_unicode(std::string_view text);

// Full Unicode lower-casing (root locale).
std::string to_lower_unicode(std::string_view text);

// Lower-cases the ASCII letters only: for keywords (levels, roles), where no other letter counts.
std::string ascii_lower(std::string text);

// Number of Unicode scalar values (invalid sequences count one per replacement).
size_t count_characters(std::string_view text);

// A count with its digits grouped by three as the screens write it: "20 000" (narrow no-break
// spaces).
std::string french_count(uint64_t count);

// A size as the screens write it: "512 octets", "820,5 Mo", "1,5 Go" (units of 1024, one decimal
// at most, a decimal comma, a no-break space before the unit).
std::string french_size(uint64_t bytes);

}  // namespace kesto
