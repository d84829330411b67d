#include "app/settings/settings.h"

#include <mutex>
#include <shared_mutex>

#include "app/app_state.h"
#include "app/autostart/autostart.h"
#include "app/db/db.h"
#include "app/logs/logs.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

constexpr const char* kSettingsKey = "app_settings";

bool read_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) {
    return false;
  }
  out = value.get<bool>();
  return true;
}

bool read_u32(const Json& value, uint32_t& out) {
  if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX) {
    return false;
  }
  out = static_cast<uint32_t>(value.get<uint64_t>());
  return true;
}

}  // namespace

Json settings_to_json(const AppSettings& s) {
  Json out = Json::object();
  out["filters"] = scan_filter_to_value(s.filters);
  out["verify_after_write"] = s.verify_after_write;
  out["always_rehash"] = s.always_rehash;
  out["notify_on_success"] = s.notify_on_success;
  out["notify_on_failure"] = s.notify_on_failure;
  out["scheduler_enabled"] = s.scheduler_enabled;
  out["log_retention_days"] = s.log_retention_days;
  out["catalog_retention_runs"] = s.catalog_retention_runs;
  out["run_history_limit"] = s.run_history_limit;
  out["minimize_to_tray"] = s.minimize_to_tray;
  out["start_minimized"] = s.start_minimized;
  out["launch_at_login"] = s.launch_at_login;
  out["confirm_quit_while_running"] = s.confirm_quit_while_running;
  out["theme"] = s.theme;
  return out;
}

std::optional<AppSettings> settings_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  AppSettings s;
  const std::pair<const char*, bool*> flags[] = {
      {"verify_after_write", &s.verify_after_write},
      {"always_rehash", &s.always_rehash},
      {"notify_on_success", &s.notify_on_success},
      {"notify_on_failure", &s.notify_on_failure},
      {"scheduler_enabled", &s.scheduler_enabled},
      {"minimize_to_tray", &s.minimize_to_tray},
      {"start_minimized", &s.start_minimized},
      {"launch_at_login", &s.launch_at_login},
      {"confirm_quit_while_running", &s.confirm_quit_while_running},
  };
  const std::pair<const char*, uint32_t*> numbers[] = {
      {"log_retention_days", &s.log_retention_days},
      {"catalog_retention_runs", &s.catalog_retention_runs},
      {"run_history_limit", &s.run_history_limit},
  };
  for (const auto& [key, field] : value.items()) {
    bool known = false;
    for (const auto& [name, target] : flags) {
      if (key == name) {
        known = true;
        if (!read_bool(field, *target)) {
          return std::nullopt;
        }
      }
    }
    for (const auto& [name, target] : numbers) {
      if (key == name) {
        known = true;
        if (!read_u32(field, *target)) {
          return std::nullopt;
        }
      }
    }
    if (known) {
      continue;
    }
    if (key == "theme") {
      if (!field.is_string()) {
        return std::nullopt;
      }
      s.theme = field.get<std::string>();
    } else if (key == "filters") {
      auto filter = scan_filter_from_value(field);
      if (!filter) {
        return std::nullopt;
      }
      s.filters = std::move(*filter);
    }
  }
  return s;
}

AppSettings normalize_settings(AppSettings s) {
  s.log_retention_days = std::clamp<uint32_t>(s.log_retention_days, 1, 3650);
  s.catalog_retention_runs = std::clamp<uint32_t>(s.catalog_retention_runs, 2, 100);
  s.run_history_limit = std::clamp<uint32_t>(s.run_history_limit, 10, 10000);
  if (s.theme != "dark" && s.theme != "light" && s.theme != "system") {
    s.theme = "system";
  }
  auto& f = s.filters;
  if (f.min_size_bytes && f.max_size_bytes && *f.max_size_bytes < *f.min_size_bytes) {
    f.min_size_bytes.reset();
    f.max_size_bytes.reset();
  }
  return s;
}

AppSettings load_settings(const DbPool& pool) {
  auto connection = pool.acquire();
  if (!connection) {
    return {};
  }
  auto select = (*connection)->prepare("SELECT value FROM app_settings WHERE key = ?");
  if (!select) {
    return {};
  }
  select->bind(1, kSettingsKey);
  auto row = select->step();
  if (!row || !*row) {
    return {};
  }
  const auto json = parse_json_strict(select->column_text(0));
  const auto settings = json ? settings_from_json(*json) : std::nullopt;
  return settings ? normalize_settings(*settings) : AppSettings{};
}

AppSettings current_settings(const AppState& state) {
  std::shared_lock lock(state.settings_lock);
  return state.settings;
}

CommandResult<Json> get_settings(AppState& state) {
  AppSettings settings = current_settings(state);
  settings.launch_at_login = launch_at_login_state(state.shell);
  return settings_to_json(settings);
}

CommandResult<Json> update_settings(AppState& state, const AppSettings& payload) {
  AppSettings settings = normalize_settings(payload);
  if (const auto invalid = invalid_patterns(settings.filters); !invalid.empty()) {
    std::string list;
    for (const auto& pattern : invalid) {
      list += (list.empty() ? "" : ", ") + pattern;
    }
    return tl::unexpected(CommandError::invalid_input("Motif de filtrage invalide : " + list));
  }
  std::string text;
  try {
    text = settings_to_json(settings).dump();
  } catch (const Json::exception&) {
    return tl::unexpected(CommandError::internal("Données enregistrées illisibles."));
  }
  {
    auto connection = state.db.acquire();
    if (!connection) {
      return tl::unexpected(CommandError::database(connection.error()));
    }
    auto upsert = (*connection)
                      ->prepare(
                          "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON "
                          "CONFLICT(key) DO "
                          "UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
    if (!upsert) {
      return tl::unexpected(CommandError::database(upsert.error()));
    }
    upsert->bind(1, kSettingsKey).bind(2, text).bind(3, now_timestamp());
    if (auto done = upsert->run(); !done) {
      return tl::unexpected(CommandError::database(done.error()));
    }
  }
  apply_launch_at_login(state.shell, settings.launch_at_login);
  settings.launch_at_login = launch_at_login_state(state.shell);
  {
    std::unique_lock lock(state.settings_lock);
    state.settings = settings;
  }
  write_log(state.db, std::nullopt, std::nullopt, log_level::kInfo,
            "Réglages généraux mis à jour.");
  return settings_to_json(settings);
}

}  // namespace kesto
