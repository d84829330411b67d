#include "app/commands/app_commands.h"

#include "app/app_state.h"
#include "app/db/data_dir.h"
#include "app/logs/logs.h"
#include "app/maintenance/maintenance.h"
#include "app/settings/settings.h"

namespace kesto {
namespace {

std::optional<AppSettings> read_settings_payload(const Json& value) {
  return settings_from_json(value);
}

}  // namespace

Json app_info() {
  const auto path = resolve_database_path();
  Json info = Json::object();
  info["version"] = kVersion;
  info["name"] = kProductName;
  info["database_path"] = path ? *path : path.error();
  info["platform"] = "linux";
  return info;
}

CommandResult<Json> cmd_app_info(AppState&, const Args&) {
  return app_info();
}

CommandResult<Json> cmd_get_settings(AppState& state, const Args&) {
  return get_settings(state);
}

CommandResult<Json> cmd_update_settings(AppState& state, const Args& args) {
  return update_settings(state, args.record("payload", read_settings_payload));
}

CommandResult<Json> cmd_run_maintenance(AppState& state, const Args&) {
  return run_maintenance(state);
}

void quit_application_now(AppState& state) {
  state.runs.cancel_all();
  state.shell.request_exit(0);
}

CommandResult<Json> cmd_quit_application(AppState& state, const Args&) {
  quit_application_now(state);
  return Json();
}

CommandResult<Json> cmd_recent_logs(AppState& state, const Args& args) {
  return recent_logs(state.db, args.optional_record("query", log_query_from_json));
}

CommandResult<Json> cmd_clear_logs(AppState& state, const Args&) {
  return clear_logs(state.db).map([](int64_t deleted) { return Json(deleted); });
}

}  // namespace kesto
