#include "app/maintenance/maintenance.h"

#include <algorithm>

#include "app/app_state.h"
#include "app/db/query.h"
#include "core/timestamp.h"

namespace kesto {

CommandResult<int64_t> purge_logs(const DbPool& pool, uint32_t days) {
  const auto cutoff =
      now_utc() - std::chrono::seconds(static_cast<int64_t>(std::max<uint32_t>(days, 1)) * 86400);
  return execute(pool, "DELETE FROM backup_logs WHERE created_at < ?", format_timestamp(cutoff));
}

CommandResult<Json> run_maintenance(AppState& state) {
  const AppSettings settings = current_settings(state);
  auto deleted = purge_logs(state.db, settings.log_retention_days);
  if (!deleted) {
    return tl::unexpected(deleted.error());
  }
  // Compacting rewrites the whole file under the write lock: never while a backup or a restore
  // needs to write its results. Then the write-ahead log, which the rewrite filled, is emptied.
  bool compacted = false;
  if (*deleted > 0 && state.runs.size() == 0 && state.active_restores.load() == 0) {
    if (auto connection = state.db.acquire()) {
      compacted = (*connection)->execute("VACUUM").has_value();
      if (compacted) {
        (void)(*connection)->execute("PRAGMA wal_checkpoint(TRUNCATE)");
      }
    }
  }
  return codec::encode(MaintenanceResult{*deleted, compacted});
}

}  // namespace kesto
