// Backup requests and bases for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/backup.h"

namespace kesto::testing {

namespace fs = std::filesystem;

// A request to back source up into destination with type, every other setting as a new job has
// it.
inline BackupRequest backup_request(const fs::path& source, const fs::path& destination,
                                    BackupType type) {
  BackupRequest request;
  request.source = source;
  request.destination = destination;
  request.type = type;
  return request;
}

// A run's catalogue as the next run's base.
inline BaseCatalog base_of(const BackupOutcome& outcome) {
  BaseCatalog base;
  for (const auto& [path, entry] : outcome.catalog) {
    base.emplace(path, BaseEntry{entry.file_size, entry.modified_at, entry.hash_blake3,
                                 entry.version, entry.meta});
  }
  return base;
}

// A backup that must meet no failure line.
inline tl::expected<BackupOutcome, EngineError> run_backup(const BackupRequest& request) {
  const std::atomic<bool> no_cancel{false};
  RunProgress progress;
  FailureLog failures;
  auto outcome = backup_folder(request, no_cancel, progress, failures);
  EXPECT_EQ(failures.messages(), std::vector<std::string>{});
  return outcome;
}

}  // namespace kesto::testing
