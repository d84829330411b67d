/*
 * Reads single values out of a command's JSON argument object and throws ArgumentError as soon as
 * one doesn't fit. Every accessor goes through find, directly or by way of required, so absence
 * and null are judged in one place. The numeric accessors then share one checked reader per width.
 */
#include "app/commands/args.h"

namespace kesto {
namespace {

[[noreturn]] void wrong_type(std::string_view key, std::string_view expected) {
  throw ArgumentError{"argument « " + std::string(key) + " » invalide : " + std::string(expected) +
                      " attendu"};
}

int64_t read_i64(std::string_view key, const Json& value) {
  // Unsigned values come first because is_number_integer also accepts them, and a plain conversion
  // would wrap: 9223372036854775808 is refused here instead of turning negative.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      wrong_type(key, "entier");
    }
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (!value.is_number_integer()) {
    wrong_type(key, "entier");
  }
  return value.get<int64_t>();
}

uint32_t read_u32(std::string_view key, const Json& value) {
  // A negative number is stored as signed and 1.0 as floating point, so both fail the first test.
  // 4294967296 fails the second instead of being cut to 0.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX) {
    wrong_type(key, "entier positif");
  }
  return static_cast<uint32_t>(value.get<uint64_t>());
}

}  // namespace

const Json* Args::find(std::string_view key) const {
  const auto found = object_.find(key);
  // Null counts as absent, so a required argument given as null is reported as missing, not as
  // mistyped.
  if (found == object_.end() || found->is_null()) {
    return nullptr;
  }
  return &*found;
}

const Json& Args::required(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) {
    throw ArgumentError{"argument « " + std::string(key) + " » manquant"};
  }
  return *value;
}

int64_t Args::i64(std::string_view key) const {
  return read_i64(key, required(key));
}

std::optional<int64_t> Args::optional_i64(std::string_view key) const {
  const Json* value = find(key);
  return value == nullptr ? std::nullopt : std::optional(read_i64(key, *value));
}

uint32_t Args::u32(std::string_view key) const {
  return read_u32(key, required(key));
}

std::optional<uint32_t> Args::optional_u32(std::string_view key) const {
  const Json* value = find(key);
  return value == nullptr ? std::nullopt : std::optional(read_u32(key, *value));
}

bool Args::boolean(std::string_view key) const {
  const Json& value = required(key);
  if (!value.is_boolean()) {
    wrong_type(key, "booléen");
  }
  return value.get<bool>();
}

std::string Args::string(std::string_view key) const {
  const Json& value = required(key);
  if (!value.is_string()) {
    wrong_type(key, "texte");
  }
  return value.get<std::string>();
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) {
    return std::nullopt;
  }
  // Being optional excuses absence only; a present value of another type still throws.
  if (!value->is_string()) {
    wrong_type(key, "texte");
  }
  return value->get<std::string>();
}

}  // namespace kesto
