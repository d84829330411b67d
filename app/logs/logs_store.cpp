// The journal's statements over backup_logs: writing lines, reading them by filter, clearing them.
#include "app/logs/logs.h"

#include <algorithm>

#include "app/db/query.h"
#include "app/text.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

// The placeholders are filled by position, so both writers must pass their values in this column
// order.
constexpr std::string_view kInsertLine =
    "INSERT INTO backup_logs (job_id, run_id, level, message, created_at) VALUES (?, ?, ?, ?, ?)";

// A null parameter disables its condition. The numbers, not the order of appearance, decide which
// argument goes where: ?4 is the limit and ?5 the id to read below.
constexpr std::string_view kSelectLines =
    "SELECT id, job_id, run_id, level, message, created_at FROM backup_logs "
    "WHERE (?1 IS NULL OR lower(level) = ?1) AND (?2 IS NULL OR job_id = ?2) "
    "AND (?3 IS NULL OR lower(message) LIKE ?3) AND (?5 IS NULL OR id < ?5) "
    "ORDER BY id DESC LIMIT ?4";

// The reads name no column and advance through the row, so their order must stay that of the
// columns in kSelectLines.
LogEntry decode_entry(Row& row) {
  LogEntry entry;
  entry.id = row.i64();
  entry.job_id = row.optional_i64();
  entry.run_id = row.optional_i64();
  // Every line is written with one of the four levels; anything else reads as information.
  entry.level = codec::decode<LogLevel>(Json(row.text())).value_or(LogLevel::info);
  entry.message = row.text();
  entry.created_at = row.text();
  return entry;
}

}  // namespace

void write_log(const DbPool& pool, std::optional<int64_t> job_id, std::optional<int64_t> run_id,
               std::string_view level, std::string_view message) {
  (void)execute(pool, kInsertLine, job_id, run_id, level, message, now_timestamp());
}

void write_log_batch(const DbPool& pool, std::optional<int64_t> job_id,
                     std::optional<int64_t> run_id, std::string_view level,
                     const std::vector<std::string>& messages) {
  if (messages.empty()) {
    return;
  }
  (void)in_transaction(pool, [&](Connection& connection) -> CommandResult<void> {
    for (const auto& message : messages) {
      if (auto done =
              execute(connection, kInsertLine, job_id, run_id, level, message, now_timestamp());
          !done) {
        // Handing the error to in_transaction ends the batch at the first refused line, and the
        // lines already inserted are undone with it.
        return tl::unexpected(done.error());
      }
    }
    return {};
  });
}

// The reason for a failed decode is dropped; the caller sees only that there is no query.
std::optional<LogQuery> log_query_from_json(const Json& value) {
  auto query = codec::decode<LogQuery>(value);
  return query ? std::optional(std::move(*query)) : std::nullopt;
}

CommandResult<Json> recent_logs(const DbPool& pool, const std::optional<LogQuery>& query) {
  std::optional<std::string> level;
  std::optional<std::string> pattern;
  std::optional<int64_t> job_id;
  std::optional<int64_t> before_id;
  int64_t limit = 200;
  if (query) {
    if (query->level) {
      std::string trimmed = trim_unicode(*query->level);
      // Tested before lowering, so only the exact word "all" means no filter; "ALL" is searched
      // for as a level.
      if (!trimmed.empty() && trimmed != "all") {
        level = ascii_lower(std::move(trimmed));
      }
    }
    if (query->search) {
      const std::string trimmed = trim_unicode(*query->search);
      if (!trimmed.empty()) {
        pattern = "%" + to_lower_unicode(trimmed) + "%";
      }
    }
    job_id = query->job_id;
    before_id = query->before_id;
    if (query->limit) {
      // Keeps the page between 1 and 2000 lines: 0 gives 1, and 4294967295 gives 2000.
      limit = std::clamp<int64_t>(*query->limit, 1, 2000);
    }
  }
  // The arguments fill ?1 to ?5 in turn. An error from the query passes through map untouched, and
  // only a list of entries is encoded.
  return query_all(pool, kSelectLines, decode_entry, level, job_id, pattern, limit, before_id)
      .map(codec::encode<std::vector<LogEntry>>);
}

CommandResult<int64_t> clear_logs(const DbPool& pool) {
  const auto deleted = execute(pool, "DELETE FROM backup_logs");
  // A failed delete returns here, before the line announcing the clearing could be written.
  if (!deleted) {
    return deleted;
  }
  // Written after the delete so that it survives it. It is not part of the count returned, and
  // failing to write it does not change the answer.
  write_log(pool, std::nullopt, std::nullopt, log_level::kInfo,
            "Journal vidé à la demande de l'utilisateur.");
  return deleted;
}

}  // namespace kesto
