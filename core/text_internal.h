// Small text helpers shared by the engine's modules and not part of its public surface.
// Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kesto::internal {

// Replaces each "{}" of pattern, left to right, by the next value; surplus "{}" stay as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// The text as valid UTF-8: each ill-formed sequence becomes one U+FFFD.
// Paths go through it before they enter a user-facing text.
std::string utf8_lossy(std::string_view text);

// The text without the Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace kesto::internal
