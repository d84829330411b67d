// Unicode text rules shared by the back end, on UTF-8 strings (ICU underneath): white-space
// trimming, full lower-casing, counting characters, and counts written for French readers. Pure
// functions; safe from any thread.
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

// A count as the screens write it, digits in groups of three split by a narrow no-break space
// (U+202F), as French typography does: "7", "1 234", "20 000".
std::string french_count(uint64_t value);

}  // namespace kesto
