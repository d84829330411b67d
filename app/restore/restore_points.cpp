// The read-only side of restoring: restore points, their files and the restore history.
#include <algorithm>
#include <filesystem>

#include "app/destinations/destinations.h"
#include "app/restore/restore.h"
#include "app/restore/restore_store_internal.h"
#include "app/text.h"
#include "core/store.h"
#include "core/versions.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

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
    "SELECT file_path, file_size, modified_at, version, hash_blake3 FROM file_catalog "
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

RestorePoint decode_point(Row& row) {
  RestorePoint point;
  point.run_id = row.i64();
  point.job_id = row.i64();
  point.backup_type = row.text();
  point.finished_at = row.optional_text();
  point.bytes_total = row.count();
  point.job_name = row.text();
  point.destination_path = row.text();
  point.file_count = row.count();
  return point;
}

RestoreFile decode_file(Row& row) {
  RestoreFile file;
  file.file_path = row.text();
  file.file_size = row.i64();
  file.modified_at = row.optional_text();
  file.version = row.i64();
  file.hash_blake3 = row.optional_text().value_or("");
  return file;
}

std::string decode_text(Row& row) {
  return row.text();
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

}  // namespace

CommandResult<std::vector<RestorePoint>> list_restore_points(const DbPool& pool,
                                                             std::optional<int64_t> job_id,
                                                             std::optional<uint32_t> limit,
                                                             std::optional<uint32_t> offset) {
  auto points = query_all(pool, kSelectPoints, decode_point, job_id,
                          rows_wanted(limit, kPointLimits), int64_t{offset.value_or(0)});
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
  auto destination = query_one(pool, kSelectRunDestination, decode_text, run_id);
  if (!destination) {
    return tl::unexpected(destination.error());
  }
  const SearchPatterns patterns = search_patterns(search);
  auto files =
      query_all(pool, kSelectFiles, decode_file, run_id, patterns.lowered, patterns.as_typed,
                rows_wanted(limit, kFileLimits), int64_t{offset.value_or(0)});
  if (files && *destination) {
    for (RestoreFile& file : *files) {
      const auto stored = join_catalog_path(**destination, file.file_path);
      file.available = stored && content_places(**destination, *stored, 0, std::nullopt,
                                                Digest(file.hash_blake3))
                                     .any_file();
    }
  }
  return files;
}

CommandResult<std::vector<RestoreRun>> list_restore_runs(const DbPool& pool,
                                                         std::optional<uint32_t> limit) {
  return restore_store::read_restore_runs(pool, rows_wanted(limit, kRestoreRunLimits));
}

}  // namespace kesto
