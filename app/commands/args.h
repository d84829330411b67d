// Strict reading of a command's argument object by camel-case key. A missing required argument,
// a value of the wrong JSON type, a negative or fractional value where an unsigned integer is
// expected, or a record that does not read, throws ArgumentError, which the dispatcher turns into
// the shell's plain-text refusal. Optional arguments may be absent or null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"

namespace kesto {

struct ArgumentError {
  std::string text;
};

class Args {
 public:
  explicit Args(const Json& object) : object_(object) {}

  int64_t i64(std::string_view key) const;
  std::optional<int64_t> optional_i64(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint32_t> optional_u32(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;

  // A required record read by `reader`, which answers nothing when the value does not read.
  template <typename Reader>
  auto record(std::string_view key, Reader reader) const {
    auto value = reader(required(key));
    if (!value) {
      throw ArgumentError{"argument « " + std::string(key) + " » illisible"};
    }
    return std::move(*value);
  }
  // The same for an optional record: nothing when absent or null.
  template <typename Reader>
  auto optional_record(std::string_view key, Reader reader) const
      -> decltype(reader(std::declval<const Json&>())) {
    const Json* value = find(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    auto read = reader(*value);
    if (!read) {
      throw ArgumentError{"argument « " + std::string(key) + " » illisible"};
    }
    return read;
  }

  // The raw value; nullptr when absent or null.
  const Json* find(std::string_view key) const;
  // The raw value; throws when absent or null.
  const Json& required(std::string_view key) const;

 private:
  const Json& object_;
};

}  // namespace kesto
