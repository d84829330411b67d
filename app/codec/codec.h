// Records as the wire and the stored settings carry them, declared once. A record type T lists its
// fields in a specialisation of `Fields<T>`; from that one list come the strict reading of a JSON
// object (`decode`), the writing of one in the declared key order (`encode`) and the TypeScript
// declaration that the screens' types are generated from (`typescript`). A value type (text,
// number, switch, enumeration, optional, list, record, raw JSON) answers the same three questions
// through `Wire<T>`.
//
// Reading is strict: a required key that is absent or null, a value of the wrong JSON type, a
// negative or fractional number where a count is expected, a number beyond its type or its declared
// range, and a text outside its enumeration are refused with the key and, where the field declares
// one, its French refusal. Unknown keys are ignored; null is the same as absent for optional keys.
// Every function here is pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "app/json.h"
#include "core/filter.h"

namespace kesto::codec {

// Why a value did not read: the key path ("schedule.hour", "" for the value itself) and the
// field's own French refusal when it declares one, else empty.
struct DecodeError {
  std::string key;
  std::string refusal;
};

template <typename T>
using Decoded = tl::expected<T, DecodeError>;

// Value types answer through a specialisation: `static Decoded<T> decode(const Json&)`,
// `static Json encode(const T&)`, `static std::string typescript()`.
template <typename T, typename = void>
struct Wire;

// A record's fields: `static constexpr auto list = std::tuple{field(...), ...};` and its
// TypeScript name `static constexpr std::string_view name = "...";`. A record whose optional keys
// may be left out but never be null says `static constexpr bool nulls_refused = true;`.
template <typename T>
struct Fields;

// An enumeration's names on the wire, in declaration order:
// `static constexpr std::array values = {std::pair{E::a, "a"}, ...};`, and optionally its
// TypeScript name `static constexpr std::string_view name = "...";`, which makes it a type alias
// of its own in the generated declarations instead of a union written out at each use.
template <typename E>
struct Names;

template <typename T>
concept Record = requires {
  Fields<T>::list;
};

template <typename E>
concept Named = std::is_enum_v<E> && requires {
  Names<E>::values;
};

// --- field declarations ---

// `omitted`: optional when read, and left out when written without a value instead of written
// as null.
enum class Presence { required, optional, omitted };

// The screens' name for the texts that a text field holds, declared beside the records as a union
// of its values. Only the screens' type narrows: the back end reads any text and checks it where
// the value is used.
struct TextNames {
  std::string_view name;
  std::span<const std::string_view> values;
};

template <typename Owner, typename Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
  Presence presence = Presence::required;
  std::string_view refusal = {};
  // An inclusive range for integers; unused for other types.
  int64_t low = std::numeric_limits<int64_t>::min();
  int64_t high = std::numeric_limits<int64_t>::max();
  const TextNames* texts = nullptr;

  constexpr Field optional() const {
    Field copy = *this;
    copy.presence = Presence::optional;
    return copy;
  }
  constexpr Field refused_with(std::string_view text) const {
    Field copy = *this;
    copy.refusal = text;
    return copy;
  }
  constexpr Field omitted_when_empty() const {
    Field copy = *this;
    copy.presence = Presence::omitted;
    return copy;
  }
  constexpr Field shown_as(const TextNames& names) const {
    Field copy = *this;
    copy.texts = &names;
    return copy;
  }
  constexpr Field within(int64_t from, int64_t to) const {
    Field copy = *this;
    copy.low = from;
    copy.high = to;
    return copy;
  }
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
  return Field<Owner, Member>{key, member};
}

// --- the three questions ---

template <typename T>
Decoded<T> decode(const Json& value) {
  return Wire<T>::decode(value);
}

template <typename T>
Json encode(const T& value) {
  return Wire<T>::encode(value);
}

template <typename T>
std::string typescript() {
  return Wire<T>::typescript();
}

// Reads text that must be one JSON value holding T; `DecodeError{"", ""}` when it is not JSON.
template <typename T>
Decoded<T> decode_text(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) {
    return tl::unexpected(DecodeError{});
  }
  return decode<T>(*value);
}

// --- value types ---

namespace detail {

inline tl::unexpected<DecodeError> refused() {
  return tl::unexpected(DecodeError{});
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// An integer of the JSON value that fits in T, or nothing.
template <typename T>
std::optional<T> integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(number);
  }
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  const auto number = value.get<int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (number < 0 || static_cast<uint64_t>(number) > std::numeric_limits<T>::max()) {
      return std::nullopt;
    }
  } else {
    if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
      return std::nullopt;
    }
  }
  return static_cast<T>(number);
}

template <typename Member>
bool in_range(const Member& value, int64_t low, int64_t high) {
  if constexpr (std::is_integral_v<Member> && !std::is_same_v<Member, bool>) {
    if constexpr (std::is_unsigned_v<Member>) {
      return (low < 0 || value >= static_cast<uint64_t>(low)) &&
             (high >= 0 && value <= static_cast<uint64_t>(high));
    } else {
      return value >= low && value <= high;
    }
  } else if constexpr (IsOptional<Member>::value) {
    return !value || in_range(*value, low, high);
  } else {
    return true;
  }
}

template <typename Owner, typename Member>
bool read_field(const Json& object, const Field<Owner, Member>& declared, Owner& out,
                DecodeError& error) {
  const auto found = object.find(declared.key);
  const bool absent = found == object.end() || found->is_null();
  if (absent) {
    if (declared.presence == Presence::required) {
      error = DecodeError{std::string(declared.key), std::string(declared.refusal)};
      return false;
    }
    return true;
  }
  auto value = Wire<Member>::decode(*found);
  if (!value || !in_range(*value, declared.low, declared.high)) {
    std::string key(declared.key);
    if (!value && !value.error().key.empty()) {
      key += "." + value.error().key;
    }
    std::string refusal(declared.refusal);
    if (refusal.empty() && !value) {
      refusal = value.error().refusal;
    }
    error = DecodeError{std::move(key), std::move(refusal)};
    return false;
  }
  out.*declared.member = std::move(*value);
  return true;
}

template <typename Member>
constexpr bool kNullable = IsOptional<Member>::value;

}  // namespace detail

template <>
struct Wire<std::string> {
  static Decoded<std::string> decode(const Json& value) {
    if (!value.is_string()) {
      return detail::refused();
    }
    return value.get<std::string>();
  }
  static Json encode(const std::string& value) { return value; }
  static std::string typescript() { return "string"; }
};

template <>
struct Wire<bool> {
  static Decoded<bool> decode(const Json& value) {
    if (!value.is_boolean()) {
      return detail::refused();
    }
    return value.get<bool>();
  }
  static Json encode(bool value) { return value; }
  static std::string typescript() { return "boolean"; }
};

template <typename T>
struct Wire<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Decoded<T> decode(const Json& value) {
    const auto number = detail::integer<T>(value);
    if (!number) {
      return detail::refused();
    }
    return *number;
  }
  static Json encode(T value) { return value; }
  static std::string typescript() { return "number"; }
};

template <>
struct Wire<double> {
  static Decoded<double> decode(const Json& value) {
    if (!value.is_number()) {
      return detail::refused();
    }
    return value.get<double>();
  }
  static Json encode(double value) { return value; }
  static std::string typescript() { return "number"; }
};

// Raw JSON, for the few values whose shape is not the back end's to know.
template <>
struct Wire<Json> {
  static Decoded<Json> decode(const Json& value) { return value; }
  static Json encode(const Json& value) { return value; }
  static std::string typescript() { return "unknown"; }
};

template <typename T>
struct Wire<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const Json& value) {
    if (value.is_null()) {
      return std::optional<T>();
    }
    return Wire<T>::decode(value).map([](T read) { return std::optional<T>(std::move(read)); });
  }
  static Json encode(const std::optional<T>& value) {
    return value ? Wire<T>::encode(*value) : Json(nullptr);
  }
  static std::string typescript() { return Wire<T>::typescript() + " | null"; }
};

template <typename T>
struct Wire<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const Json& value) {
    if (!value.is_array()) {
      return detail::refused();
    }
    std::vector<T> out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      auto item = Wire<T>::decode(value[i]);
      if (!item) {
        const std::string& inner = item.error().key;
        return tl::unexpected(DecodeError{std::to_string(i) + (inner.empty() ? "" : "." + inner),
                                          item.error().refusal});
      }
      out.push_back(std::move(*item));
    }
    return out;
  }
  static Json encode(const std::vector<T>& value) {
    Json out = Json::array();
    for (const T& item : value) {
      out.push_back(Wire<T>::encode(item));
    }
    return out;
  }
  static std::string typescript() {
    const std::string item = Wire<T>::typescript();
    return item.find(' ') == std::string::npos ? item + "[]" : "Array<" + item + ">";
  }
};

template <Named E>
struct Wire<E> {
  static Decoded<E> decode(const Json& value) {
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      for (const auto& [item, name] : Names<E>::values) {
        if (text == name) {
          return item;
        }
      }
    }
    return detail::refused();
  }
  static Json encode(E value) {
    for (const auto& [item, name] : Names<E>::values) {
      if (item == value) {
        return std::string(name);
      }
    }
    return nullptr;
  }
  static std::string typescript() {
    if constexpr (requires { Names<E>::name; }) {
      return std::string(Names<E>::name);
    } else {
      return names_typescript();
    }
  }
  // The union of the names: "a" | "b".
  static std::string names_typescript() {
    std::string out;
    for (const auto& [item, name] : Names<E>::values) {
      out += (out.empty() ? "\"" : " | \"") + std::string(name) + "\"";
    }
    return out;
  }
};

template <Record T>
struct Wire<T> {
  static Decoded<T> decode(const Json& value) {
    if (!value.is_object()) {
      return detail::refused();
    }
    T out{};
    DecodeError error;
    if constexpr (requires { Fields<T>::nulls_refused; }) {
      if (const auto null_key = first_null_key(value)) {
        return tl::unexpected(DecodeError{std::string(*null_key), ""});
      }
    }
    const bool read = std::apply(
        [&](const auto&... declared) {
          return (detail::read_field(value, declared, out, error) && ...);
        },
        Fields<T>::list);
    if (!read) {
      return tl::unexpected(std::move(error));
    }
    return out;
  }
  static Json encode(const T& value) {
    Json out = Json::object();
    std::apply([&](const auto&... declared) { (write_field(out, declared, value), ...); },
               Fields<T>::list);
    return out;
  }
  static std::string typescript() { return std::string(Fields<T>::name); }

  // The interface, one key per line. `as_input`: an optional key may be left out by the sender;
  // otherwise every key is always written, null where there is no value, except the keys left
  // out when empty.
  static std::string declaration(bool as_input) {
    return "export interface " + std::string(Fields<T>::name) + " " + body(as_input, "\n", "  ") +
           "\n";
  }

  // The object type written inline: `{ a: number; b?: string | null }`.
  static std::string inline_body(bool as_input) { return body(as_input, " ", ""); }

 private:
  static std::optional<std::string_view> first_null_key(const Json& object) {
    std::optional<std::string_view> found;
    std::apply(
        [&](const auto&... declared) {
          ((found = found ? found
                    : object.contains(declared.key) && object.at(declared.key).is_null()
                        ? std::optional(declared.key)
                        : std::nullopt),
           ...);
        },
        Fields<T>::list);
    return found;
  }

  static std::string body(bool as_input, std::string_view line_end, std::string_view indent) {
    std::string lines;
    std::apply(
        [&](const auto&... declared) {
          ((lines += std::string(indent) + std::string(declared.key) +
                     (optional_key(declared, as_input) ? "?: " : ": ") +
                     member_typescript(declared, as_input) + ";" + std::string(line_end)),
           ...);
        },
        Fields<T>::list);
    if (lines.empty()) {
      return "{}";
    }
    if (line_end == " ") {
      lines.pop_back();
      lines.pop_back();  // the last ";"
      return "{ " + lines + " }";
    }
    return "{" + std::string(line_end) + lines + "}";
  }

  template <typename Owner, typename Member>
  static bool optional_key(const Field<Owner, Member>& declared, bool as_input) {
    return declared.presence == Presence::omitted ||
           (as_input && declared.presence == Presence::optional);
  }

  template <typename Owner, typename Member>
  static void write_field(Json& out, const Field<Owner, Member>& declared, const T& value) {
    const Member& member = value.*declared.member;
    if constexpr (detail::kNullable<Member>) {
      if (declared.presence == Presence::omitted && !member) {
        return;
      }
    }
    out[std::string(declared.key)] = codec::encode(member);
  }

  template <typename Owner, typename Member>
  static std::string member_typescript(const Field<Owner, Member>& declared, bool as_input) {
    std::string type = Wire<Member>::typescript();
    if (declared.texts != nullptr) {
      type = std::string(declared.texts->name) + (detail::kNullable<Member> ? " | null" : "");
    }
    if (declared.presence == Presence::omitted) {
      // Never null on the wire: the key is left out instead.
      constexpr std::string_view null_tail = " | null";
      if (!as_input && type.ends_with(null_tail)) {
        type.resize(type.size() - null_tail.size());
      }
      return as_input && !detail::kNullable<Member> ? type + " | null" : type;
    }
    // A sender may write null for any optional key, even one whose value has a default.
    bool null_allowed = as_input && declared.presence == Presence::optional;
    if constexpr (requires { Fields<T>::nulls_refused; }) {
      null_allowed = false;
    }
    return null_allowed && !detail::kNullable<Member> ? type + " | null" : type;
  }
};

// --- settings, destinations, restore: value types of their records ---

// The scan filter, read and written by the engine's own rules (core/filter.h): the general
// settings carry one, and so does a job with a filter of its own.
template <>
struct Wire<ScanFilter> {
  static Decoded<ScanFilter> decode(const Json& value) {
    auto filter = scan_filter_from_value(value);
    if (!filter) {
      return detail::refused();
    }
    return std::move(*filter);
  }
  static Json encode(const ScanFilter& value) { return scan_filter_to_value(value); }
  static std::string typescript() { return "ScanFilter"; }
  // The keys scan_filter_to_value writes; a sender may leave any of them out.
  static std::string declaration() {
    return "export interface ScanFilter {\n"
           "  exclude_patterns: string[];\n"
           "  include_patterns: string[];\n"
           "  min_size_bytes: number | null;\n"
           "  max_size_bytes: number | null;\n"
           "  skip_hidden: boolean;\n"
           "  follow_symlinks: boolean;\n"
           "}\n";
  }
};

}  // namespace kesto::codec
