/*
 * Reads JSON text through nlohmann's parser with a callback that watches its events, and writes
 * values back as compact text. The callback adds two refusals: nesting past the limit throws out
 * of the parse at once, while a repeated key only sets a flag that is judged when the parse has
 * ended. Each failure becomes an empty result with a reason.
 */
#include "core/json.h"

#include <set>
#include <vector>

namespace kesto {

namespace {

struct TooDeep {};

}  // namespace

std::optional<Json> parse_json_strict(std::string_view text, std::string* error, size_t max_depth) {
  std::vector<std::set<std::string>> keys_per_object;
  bool duplicate = false;
  std::string duplicate_key;
  const Json::parser_callback_t watch_keys = [&](int depth, Json::parse_event_t event,
                                                 Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start:
        // depth counts the containers already open, 0 for the outermost: with max_depth 2, [[1]]
        // passes and [[[1]]] throws at its third bracket.
        if (static_cast<size_t>(depth) >= max_depth) {
          throw TooDeep{};
        }
        break;
      case Json::parse_event_t::object_start:
        if (static_cast<size_t>(depth) >= max_depth) {
          throw TooDeep{};
        }
        keys_per_object.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys_per_object.empty()) {
          keys_per_object.pop_back();
        }
        break;
      case Json::parse_event_t::key:
        if (!keys_per_object.empty() &&
            !keys_per_object.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
          duplicate_key = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/true);
    // Malformed text after a repeated key has thrown by now, so the syntax error is the one
    // reported.
    if (duplicate) {
      if (error != nullptr) {
        *error = "duplicate key `" + duplicate_key + "`";
      }
      return std::nullopt;
    }
    return value;
  } catch (const TooDeep&) {
    if (error != nullptr) {
      *error = "nesting too deep";
    }
    return std::nullopt;
  } catch (const Json::exception& e) {
    if (error != nullptr) {
      *error = e.what();
    }
    return std::nullopt;
  }
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kesto
