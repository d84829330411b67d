// The read-only side of restoring: restore points, their files, the restore history, and the
// JSON form of each record.
#include <algorithm>
#include <filesystem>

#include "app/db/db.h"
#include "app/destinations/destinations.h"
#include "app/restore/restore.h"
#include "app/restore/restore_store_internal.h"
#include "app/text.h"
#include "core/store.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using restore_store::counter;
using restore_store::select_rows;

constexpr std::string_view kSelectPoints =
    "SELECT r.id, r.job_id, r.backup_type, r.finished_at, r.bytes_total, j.name, "
    "j.destination_path, (SELECT COUNT(*) FROM file_catalog c WHERE c.run_id = r.id) "
    "FROM backup_runs r JOIN backup_jobs j ON j.id = r.job_id "
    "WHERE r.status = 'success' AND (?1 IS NULL OR r.job_id = ?1) "
    "AND EXISTS (SELECT 1 FROM file_catalog c WHERE c.run_id = r.id) "
    "ORDER BY r.id DESC LIMIT ?2 OFFSET ?3";

constexpr std::string_view kSelectRunDestination =
    "SELECT j.destination_path FROM backup_runs r JOIN backup_jobs j ON j.id = r.job_id "
    "WHERE r.id = ?";

// The patterns are bound as values; their "%" and "_" keep their wildcard meaning on purpose.
// LIKE matches ASCII letters across case only, so a term typed with the name's own accented
// capitals ("Été") is also matched as typed. path_like() is LIKE, read faster: no index serves a
// search inside paths, so every path of the point may be read.
constexpr std::string_view kSelectFiles =
    "SELECT file_path, file_size, modified_at, version FROM file_catalog "
    "WHERE run_id = ?1 AND (?2 IS NULL OR path_like(?2, file_path) OR path_like(?3, file_path)) "
    "ORDER BY file_path LIMIT ?4 OFFSET ?5";

struct Limits {
  uint32_t fallback;
  uint32_t most;
};
constexpr Limits kPointLimits{50, 500};
constexpr Limits kFileLimits{500, 5000};
constexpr Limits kRestoreRunLimits{30, 200};

int64_t rows_wanted(std::optional<uint32_t> limit, Limits limits) {
  return std::clamp<uint32_t>(limit.value_or(limits.fallback), 1, limits.most);
}

bool is_stored_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

RestorePoint decode_point(const Statement& row) {
  RestorePoint point;
  point.run_id = row.column_int64(0);
  point.job_id = row.column_int64(1);
  point.backup_type = row.column_text(2);
  point.finished_at = row.column_optional_text(3);
  point.bytes_total = counter(row, 4);
  point.job_name = row.column_text(5);
  point.destination_path = row.column_text(6);
  point.file_count = counter(row, 7);
  return point;
}

RestoreFile decode_file(const Statement& row) {
  RestoreFile file;
  file.file_path = row.column_text(0);
  file.file_size = row.column_int64(1);
  file.modified_at = row.column_optional_text(2);
  file.version = row.column_int64(3);
  return file;
}

struct SearchPatterns {
  std::optional<std::string> lowered;
  std::optional<std::string> as_typed;
};

SearchPatterns search_patterns(const std::optional<std::string>& search) {
  if (!search) {
    return {};
  }
  const std::string trimmed = trim_unicode(*search);
  if (trimmed.empty()) {
    return {};
  }
  std::string lowered = "%" + to_lower_unicode(trimmed) + "%";
  std::string as_typed = "%" + trimmed + "%";
  // LIKE matches ASCII letters across case: a term whose capitals are all ASCII needs one pattern.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (std::ranges::equal(lowered, as_typed, {}, fold, fold)) {
    return {std::move(lowered), std::nullopt};
  }
  return {std::move(lowered), std::move(as_typed)};
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json optional_id(const std::optional<int64_t>& id) {
  return id ? Json(*id) : Json(nullptr);
}

template <typename T>
CommandResult<T> or_database_error(DbResult<T> result) {
  if (!result) {
    return tl::unexpected(CommandError::database(result.error()));
  }
  return std::move(*result);
}

}  // namespace

uint64_t RestoreRun::files_failed() const {
  if (status != "success") {
    return 0;
  }
  const uint64_t accounted = files_restored + files_skipped + files_missing + files_corrupted;
  return files_requested > accounted ? files_requested - accounted : 0;
}

Json restore_point_json(const RestorePoint& point) {
  Json out = Json::object();
  out["run_id"] = point.run_id;
  out["job_id"] = point.job_id;
  out["job_name"] = point.job_name;
  out["backup_type"] = point.backup_type;
  out["finished_at"] = optional_text(point.finished_at);
  out["file_count"] = point.file_count;
  out["bytes_total"] = point.bytes_total;
  out["destination_available"] = point.destination_available;
  out["destination_path"] = point.destination_path;
  return out;
}

Json restore_file_json(const RestoreFile& file) {
  Json out = Json::object();
  out["file_path"] = file.file_path;
  out["file_size"] = file.file_size;
  out["modified_at"] = optional_text(file.modified_at);
  out["version"] = file.version;
  out["available"] = file.available;
  return out;
}

Json restore_run_json(const RestoreRun& run) {
  Json out = Json::object();
  out["restore_id"] = run.restore_id;
  out["job_id"] = optional_id(run.job_id);
  out["source_run_id"] = optional_id(run.source_run_id);
  out["target_path"] = run.target_path;
  out["status"] = run.status;
  out["started_at"] = run.started_at;
  out["finished_at"] = optional_text(run.finished_at);
  out["files_requested"] = run.files_requested;
  out["files_restored"] = run.files_restored;
  out["files_skipped"] = run.files_skipped;
  out["files_missing"] = run.files_missing;
  out["files_corrupted"] = run.files_corrupted;
  out["bytes_restored"] = run.bytes_restored;
  out["error_message"] = optional_text(run.error_message);
  out["files_failed"] = run.files_failed();
  return out;
}

Json verification_report_json(const VerificationReport& report) {
  Json out = Json::object();
  out["run_id"] = report.run_id;
  out["checked"] = report.checked;
  out["intact"] = report.intact;
  out["missing"] = report.missing;
  out["corrupted"] = report.corrupted;
  out["corrupted_samples"] = report.corrupted_samples;
  return out;
}

CommandResult<std::vector<RestorePoint>> list_restore_points(const DbPool& pool,
                                                             std::optional<int64_t> job_id,
                                                             std::optional<uint32_t> limit,
                                                             std::optional<uint32_t> offset) {
  auto points = or_database_error(select_rows(
      pool, kSelectPoints,
      [&](Statement& select) {
        select.bind(1, job_id)
            .bind(2, rows_wanted(limit, kPointLimits))
            .bind(3, int64_t{offset.value_or(0)});
      },
      decode_point));
  if (points) {
    for (RestorePoint& point : *points) {
      // Bounded: a share that stopped answering must not hold the listing.
      point.destination_available = folder_available(point.destination_path, std::nullopt);
    }
  }
  return points;
}

CommandResult<std::vector<RestoreFile>> list_restore_files(const DbPool& pool, int64_t run_id,
                                                           const std::optional<std::string>& search,
                                                           std::optional<uint32_t> limit,
                                                           std::optional<uint32_t> offset) {
  auto destinations = or_database_error(select_rows(
      pool, kSelectRunDestination, [&](Statement& select) { select.bind(1, run_id); },
      [](const Statement& row) { return row.column_text(0); }));
  if (!destinations) {
    return tl::unexpected(destinations.error());
  }
  const SearchPatterns patterns = search_patterns(search);
  auto files = or_database_error(select_rows(
      pool, kSelectFiles,
      [&](Statement& select) {
        select.bind(1, run_id)
            .bind(2, patterns.lowered)
            .bind(3, patterns.as_typed)
            .bind(4, rows_wanted(limit, kFileLimits))
            .bind(5, int64_t{offset.value_or(0)});
      },
      decode_file));
  if (files && !destinations->empty()) {
    for (RestoreFile& file : *files) {
      const auto stored = join_catalog_path(destinations->front(), file.file_path);
      file.available = stored && is_stored_file(*stored);
    }
  }
  return files;
}

CommandResult<std::vector<RestoreRun>> list_restore_runs(const DbPool& pool,
                                                         std::optional<uint32_t> limit) {
  return or_database_error(
      restore_store::read_restore_runs(pool, rows_wanted(limit, kRestoreRunLimits)));
}

}  // namespace kesto
