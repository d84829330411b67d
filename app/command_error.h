// The error answer of every command: a machine-readable code, a French message for the user and,
// only when there is one, a technical detail. Also the two conversions that every area shares: a
// database failure and an internal lock that can no longer be used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/json.h"

namespace kesto {

struct DbError;
struct ErrorRecord;

struct CommandError {
  std::string code;
  std::string message;
  std::optional<std::string> detail;

  static CommandError invalid_input(std::string message);
  static CommandError not_found(std::string message);
  static CommandError conflict(std::string message);
  static CommandError internal(std::string message);
  static CommandError database(const DbError& error);
  // `lock_name` is the French name of the lock ("exécutions en cours", "surveillance", ...).
  static CommandError unusable_lock(std::string_view lock_name);
  // The engine's error record (code, user message, technical detail) as a command error.
  static CommandError from_record(const ErrorRecord& record);

  // {"code", "message"[, "detail"]} in that order.
  Json to_json() const;
  // The message, then " (detail)" when there is a detail: the form used inside log lines.
  std::string log_text() const;

  bool operator==(const CommandError&) const = default;
};

template <typename T>
using CommandResult = tl::expected<T, CommandError>;

}  // namespace kesto
