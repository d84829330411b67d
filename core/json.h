// JSON as the program speaks it: nlohmann's ordered_json, so that records keep the key order in
// which they are built. parse_json_strict is the one reader for every text that arrives from
// outside (command arguments, stored settings, a stored filter): it refuses malformed text,
// trailing text and a key given twice in one object. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesto {

using Json = nlohmann::ordered_json;

// Nothing when the text is not exactly one JSON value (white space around it is fine), when an
// object repeats a key, or when arrays and objects nest deeper than `max_depth`. `error` receives
// a short technical reason.
std::optional<Json> parse_json_strict(std::string_view text, std::string* error = nullptr,
                                      size_t max_depth = std::numeric_limits<size_t>::max());

// Compact text of a value for the wire. Never throws: a string that is not valid UTF-8 (a file
// name from the disk, say) has its invalid bytes replaced by U+FFFD instead of failing the whole
// answer or event.
std::string dump_json(const Json& value);

}  // namespace kesto
