// Maintenance of the database: deleting backup-log lines older than the retention period and,
// when something was deleted on demand and no backup or restore is going on, compacting the file
// and emptying its write-ahead log. Safe from any thread.
#pragma once

#include <cstdint>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/json.h"

namespace kesto {

struct AppState;
class DbPool;

// Deletes lines older than `days` days (0 counts as 1); answers how many went.
CommandResult<int64_t> purge_logs(const DbPool& pool, uint32_t days);

struct MaintenanceResult {
  int64_t logs_deleted = 0;
  bool database_compacted = false;
};

// The run_maintenance command, answering a MaintenanceResult.
CommandResult<Json> run_maintenance(AppState& state);

CommandResult<Json> cmd_run_maintenance(AppState& state);

}  // namespace kesto

template <>
struct kesto::codec::Fields<kesto::MaintenanceResult> {
  static constexpr std::string_view name = "MaintenanceResult";
  static constexpr auto list = std::tuple{
      field("logs_deleted", &MaintenanceResult::logs_deleted),
      field("database_compacted", &MaintenanceResult::database_compacted),
  };
};
