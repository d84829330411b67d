// Handlers of the commands that belong to the application as a whole: app_info and quitting.
#pragma once

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/json.h"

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

CommandResult<Json> cmd_app_info(AppState& state);
CommandResult<void> cmd_quit_application(AppState& state);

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
