// Handlers of the commands that belong to the application as a whole: app_info, the settings,
// maintenance, quitting and the backup log. Each decodes its arguments, calls its area and encodes
// the answer.
#pragma once

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/json.h"
#include "app/logs/logs.h"
#include "app/settings/settings.h"

namespace kesto {

struct AppState;

inline constexpr const char* kProductName = "Kesto Backup";
inline constexpr const char* kVersion = "1.1.0";

struct AppInfo {
  std::string version;
  std::string name;
  // The database file, or why no data folder is usable (French).
  std::string database_path;
  std::string platform;
};

// Never fails.
Json app_info();

struct SettingsArguments {
  AppSettings payload;
};
struct RecentLogsArguments {
  std::optional<LogQuery> query;
};

CommandResult<Json> cmd_app_info(AppState& state);
CommandResult<Json> cmd_get_settings(AppState& state);
CommandResult<Json> cmd_update_settings(AppState& state, const SettingsArguments& args);
CommandResult<Json> cmd_run_maintenance(AppState& state);
CommandResult<void> cmd_quit_application(AppState& state);
CommandResult<Json> cmd_recent_logs(AppState& state, const RecentLogsArguments& args);
CommandResult<int64_t> cmd_clear_logs(AppState& state);

// Raises every running backup's cancellation flag and asks the shell to end with code 0.
void quit_application_now(AppState& state);

}  // namespace kesto

template <>
struct kesto::codec::Fields<kesto::AppInfo> {
  static constexpr std::string_view name = "AppInfo";
  static constexpr auto list = std::tuple{
      field("version", &AppInfo::version),
      field("name", &AppInfo::name),
      field("database_path", &AppInfo::database_path),
      field("platform", &AppInfo::platform),
  };
};

template <>
struct kesto::codec::Fields<kesto::SettingsArguments> {
  static constexpr std::string_view name = "SettingsArguments";
  static constexpr auto list = std::tuple{
      field("payload", &SettingsArguments::payload),
  };
};

template <>
struct kesto::codec::Fields<kesto::RecentLogsArguments> {
  static constexpr std::string_view name = "RecentLogsArguments";
  static constexpr auto list = std::tuple{
      field("query", &RecentLogsArguments::query).optional(),
  };
};
