/*
 * Loads, corrects, saves and hands out the settings record. Stored text goes through the strict
 * parser, the decoder and the normalisation. An update is normalised, has its patterns checked, is
 * encoded and written to its row, and only then reaches the login entry and the copy in memory.
 * Threads share that copy, so the code here holds settings_lock just long enough to read or
 * replace it.
 */
#include "app/settings/settings.h"

#include <mutex>
#include <shared_mutex>

#include "app/app_state.h"
#include "app/autostart/autostart.h"
#include "app/db/query.h"
#include "app/logs/logs.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

constexpr const char* kSettingsKey = "app_settings";
constexpr std::string_view kSaveSettings =
    "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO "
    "UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

std::string decode_text(Row& row) {
  return row.text();
}

}  // namespace

std::optional<AppSettings> settings_from_json(const Json& value) {
  auto settings = codec::decode<AppSettings>(value);
  return settings ? std::optional(std::move(*settings)) : std::nullopt;
}

AppSettings normalize_settings(AppSettings s) {
  s.log_retention_days = std::clamp<uint32_t>(s.log_retention_days, 1, 3650);
  s.catalog_retention_runs = std::clamp<uint32_t>(s.catalog_retention_runs, 2, 100);
  s.run_history_limit = std::clamp<uint32_t>(s.run_history_limit, 10, 10000);
  // The match is exact, so "Dark" becomes "system".
  if (s.theme != "dark" && s.theme != "light" && s.theme != "system") {
    s.theme = "system";
  }
  auto& f = s.filters;
  // Equal limits stay; a minimum of 100 with a maximum of 10 clears both.
  if (f.min_size_bytes && f.max_size_bytes && *f.max_size_bytes < *f.min_size_bytes) {
    f.min_size_bytes.reset();
    f.max_size_bytes.reset();
  }
  return s;
}

AppSettings load_settings(const DbPool& pool) {
  const auto stored =
      query_one(pool, "SELECT value FROM app_settings WHERE key = ?", decode_text, kSettingsKey);
  // The outer level is empty when the query fails, the inner one when there is no row.
  if (!stored || !*stored) {
    return {};
  }
  const auto json = parse_json_strict(**stored);
  const auto settings = json ? settings_from_json(*json) : std::nullopt;
  return settings ? normalize_settings(*settings) : AppSettings{};
}

AppSettings current_settings(const AppState& state) {
  std::shared_lock lock(state.settings_lock);
  return state.settings;
}

CommandResult<Json> get_settings(AppState& state) {
  // A copy, so the login state read next is answered without being put into the shared record.
  AppSettings settings = current_settings(state);
  settings.launch_at_login = launch_at_login_state(state.shell);
  return codec::encode(settings);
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
    text = codec::encode(settings).dump();
  } catch (const Json::exception&) {
    return tl::unexpected(CommandError::internal("Données enregistrées illisibles."));
  }
  // A failed save returns before the login entry, the record in memory or the log changes.
  if (auto saved = execute(state.db, kSaveSettings, kSettingsKey, text, now_timestamp()); !saved) {
    return tl::unexpected(saved.error());
  }
  apply_launch_at_login(state.shell, settings.launch_at_login);
  // Reads the state back, because the switch may have failed; memory and answer then differ from
  // the row just saved.
  settings.launch_at_login = launch_at_login_state(state.shell);
  {
    std::unique_lock lock(state.settings_lock);
    state.settings = settings;
  }
  write_log(state.db, std::nullopt, std::nullopt, log_level::kInfo,
            "Réglages généraux mis à jour.");
  return codec::encode(settings);
}

}  // namespace kesto
