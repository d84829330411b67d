// Strict reading of a command's argument object by camel-case key, one key at a time or as a whole
// record declared with the codec (read_arguments). A missing required argument,
// a value of the wrong JSON type, a negative or fractional value where an unsigned integer is
// expected, or a record that does not read, throws ArgumentError, which the dispatcher turns into
// the shell's plain-text refusal. Optional arguments may be absent or null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/codec/codec.h"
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

namespace detail {

template <typename T>
std::optional<T> decoded_record(const Json& value) {
  auto read = codec::decode<T>(value);
  return read ? std::optional<T>(std::move(*read)) : std::nullopt;
}

template <typename Member>
Member read_argument(const Args& args, std::string_view key) {
  if constexpr (std::is_same_v<Member, int64_t>) {
    return args.i64(key);
  } else if constexpr (std::is_same_v<Member, std::optional<int64_t>>) {
    return args.optional_i64(key);
  } else if constexpr (std::is_same_v<Member, uint32_t>) {
    return args.u32(key);
  } else if constexpr (std::is_same_v<Member, std::optional<uint32_t>>) {
    return args.optional_u32(key);
  } else if constexpr (std::is_same_v<Member, bool>) {
    return args.boolean(key);
  } else if constexpr (std::is_same_v<Member, std::string>) {
    return args.string(key);
  } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
    return args.optional_string(key);
  } else if constexpr (codec::detail::IsOptional<Member>::value) {
    return args.optional_record(key, decoded_record<typename Member::value_type>);
  } else {
    return args.record(key, decoded_record<Member>);
  }
}

}  // namespace detail

// Reads the argument record T, key after key in the order of its declaration, with the refusals of
// the accessors above: a value of a record or list type that does not read is « illisible ». A
// field's presence follows its member type (std::optional: optional), whatever its declaration.
template <codec::Record T>
T read_arguments(const Args& args) {
  T out{};
  std::apply(
      [&](const auto&... declared) {
        ((out.*declared.member =
              detail::read_argument<std::remove_cvref_t<decltype(out.*declared.member)>>(
                  args, declared.key)),
         ...);
      },
      codec::Fields<T>::list);
  return out;
}

}  // namespace kesto
