// The general settings: one record, stored as one JSON value in app_settings, held in memory in
// AppState behind a read-write lock. Readers take a copy (current_settings); update_settings
// replaces the record as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/json.h"
#include "core/filter.h"

namespace kesto {

class DbPool;
struct AppState;

inline constexpr std::string_view kThemeNames[] = {"system", "light", "dark"};
inline constexpr codec::TextNames kTheme{"Theme", kThemeNames};

struct AppSettings {
  ScanFilter filters = default_scan_filter();
  bool verify_after_write = false;
  bool always_rehash = false;
  bool notify_on_success = true;
  bool notify_on_failure = true;
  bool scheduler_enabled = true;
  uint32_t log_retention_days = 90;
  uint32_t catalog_retention_runs = 3;
  uint32_t run_history_limit = 200;
  bool minimize_to_tray = true;
  bool start_minimized = false;
  bool launch_at_login = false;
  bool confirm_quit_while_running = true;
  std::string theme = "system";
  // Contents that a run replaces or removes in a store stay in its version area while a kept
  // restore point lists them; off, the store holds only the latest copy of each file.
  bool keep_versions = true;
  // With notify_on_success: scheduled and watch-triggered runs notify each of their successes
  // too. Off, they notify only a success that ends a failure streak; runs the user starts always
  // answer.
  bool notify_every_success = false;

  bool operator==(const AppSettings&) const = default;
};

// Keys in any order, missing keys from the defaults, unknown keys ignored; nothing on a wrong type,
// a null or an out-of-range number. (A key given twice is refused by parse_json_strict.) Written
// by codec::encode, keys in their fixed order.
std::optional<AppSettings> settings_from_json(const Json& value);

// Corrects out-of-range values; never fails.
AppSettings normalize_settings(AppSettings settings);

// The stored record, normalised; the defaults when it is missing or unreadable. Never fails.
AppSettings load_settings(const DbPool& pool);

// A copy of the record in force.
AppSettings current_settings(const AppState& state);

// The get_settings and update_settings commands.
CommandResult<Json> get_settings(AppState& state);
CommandResult<Json> update_settings(AppState& state, const AppSettings& payload);

struct SettingsArguments {
  AppSettings payload;
};

CommandResult<Json> cmd_get_settings(AppState& state);
CommandResult<Json> cmd_update_settings(AppState& state, const SettingsArguments& args);

}  // namespace kesto

// Every key may be left out and then keeps its default; none may be null.
template <>
struct kesto::codec::Fields<kesto::AppSettings> {
  static constexpr std::string_view name = "AppSettings";
  static constexpr bool nulls_refused = true;
  static constexpr auto list = std::tuple{
      field("filters", &AppSettings::filters).optional(),
      field("verify_after_write", &AppSettings::verify_after_write).optional(),
      field("always_rehash", &AppSettings::always_rehash).optional(),
      field("notify_on_success", &AppSettings::notify_on_success).optional(),
      field("notify_on_failure", &AppSettings::notify_on_failure).optional(),
      field("scheduler_enabled", &AppSettings::scheduler_enabled).optional(),
      field("log_retention_days", &AppSettings::log_retention_days).optional(),
      field("catalog_retention_runs", &AppSettings::catalog_retention_runs).optional(),
      field("run_history_limit", &AppSettings::run_history_limit).optional(),
      field("minimize_to_tray", &AppSettings::minimize_to_tray).optional(),
      field("start_minimized", &AppSettings::start_minimized).optional(),
      field("launch_at_login", &AppSettings::launch_at_login).optional(),
      field("confirm_quit_while_running", &AppSettings::confirm_quit_while_running).optional(),
      field("theme", &AppSettings::theme).optional().shown_as(kesto::kTheme),
      field("keep_versions", &AppSettings::keep_versions).optional(),
      field("notify_every_success", &AppSettings::notify_every_success).optional(),
  };
};

template <>
struct kesto::codec::Fields<kesto::SettingsArguments> {
  static constexpr std::string_view name = "SettingsArguments";
  static constexpr auto list = std::tuple{
      field("payload", &SettingsArguments::payload),
  };
};
