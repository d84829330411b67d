/*
 * Writes, reads and empties the backup_logs table over pooled connections. Both writers go through
 * insert_line and drop its error, so their callers never learn that a line was lost, while reading
 * and clearing hand database errors back. A JSON query is first checked and turned into a
 * LogQuery; recent_logs then normalises its filters and binds them to one fixed statement.
 * Clearing ends by writing a line of its own.
 */
#include "app/logs/logs.h"

#include <algorithm>

#include "app/db/db.h"
#include "app/text.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

constexpr std::string_view kInsertLine =
    "INSERT INTO backup_logs (job_id, run_id, level, message, created_at) VALUES (?, ?, ?, ?, ?)";

// Stamps the line with the time of its own insert, so lines of one batch can carry different
// times. A failure to prepare or run goes back to the caller, which the batch needs in order to
// stop.
DbResult<void> insert_line(Connection& connection, std::optional<int64_t> job_id,
                           std::optional<int64_t> run_id, std::string_view level,
                           std::string_view message) {
  auto insert = connection.prepare(kInsertLine);
  if (!insert) {
    return tl::unexpected(insert.error());
  }
  insert->bind(1, job_id).bind(2, run_id).bind(3, level).bind(4, message).bind(5, now_timestamp());
  return insert->run();
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

}  // namespace

void write_log(const DbPool& pool, std::optional<int64_t> job_id, std::optional<int64_t> run_id,
               std::string_view level, std::string_view message) {
  if (auto connection = pool.acquire()) {
    (void)insert_line(**connection, job_id, run_id, level, message);
  }
}

void write_log_batch(const DbPool& pool, std::optional<int64_t> job_id,
                     std::optional<int64_t> run_id, std::string_view level,
                     const std::vector<std::string>& messages) {
  if (messages.empty()) {
    return;
  }
  auto connection = pool.acquire();
  if (!connection) {
    return;
  }
  // Declared after the connection, so it is destroyed first and an early return can still roll
  // back on a live connection.
  auto transaction = (*connection)->begin();
  if (!transaction) {
    return;
  }
  for (const auto& message : messages) {
    if (!insert_line(**connection, job_id, run_id, level, message)) {
      return;  // the transaction rolls back as it goes away
    }
  }
  (void)transaction->commit();
}

std::optional<LogQuery> log_query_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  LogQuery query;
  for (const auto& [key, field] : value.items()) {
    // Null counts as absent, whatever the key. Unknown keys match no branch below and are ignored.
    if (field.is_null()) {
      continue;
    }
    if (key == "level" || key == "search") {
      if (!field.is_string()) {
        return std::nullopt;
      }
      (key == "level" ? query.level : query.search) = field.get<std::string>();
    } else if (key == "job_id" || key == "before_id") {
      if (!field.is_number_integer()) {
        return std::nullopt;
      }
      // An unsigned value also passes the integer test above, and one beyond INT64_MAX would turn
      // negative when read as int64_t. So 9223372036854775808 is refused, while -1 is accepted.
      if (field.is_number_unsigned() && field.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return std::nullopt;
      }
      (key == "job_id" ? query.job_id : query.before_id) = field.get<int64_t>();
    } else if (key == "limit") {
      if (!field.is_number_unsigned() || field.get<uint64_t>() > UINT32_MAX) {
        return std::nullopt;
      }
      query.limit = static_cast<uint32_t>(field.get<uint64_t>());
    }
  }
  return query;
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
      // The comparison comes before lowering: "all" switches the filter off, but "ALL" becomes a
      // filter on the level "all".
      if (!trimmed.empty() && trimmed != "all") {
        level = ascii_lower(std::move(trimmed));
      }
    }
    if (query->search) {
      const std::string trimmed = trim_unicode(*query->search);
      if (!trimmed.empty()) {
        // Percent signs and underscores typed by the user stay LIKE wildcards, since nothing
        // escapes them.
        pattern = "%" + to_lower_unicode(trimmed) + "%";
      }
    }
    job_id = query->job_id;
    before_id = query->before_id;
    if (query->limit) {
      // A limit of 0 becomes 1 and 5000 becomes 2000.
      limit = std::clamp<int64_t>(*query->limit, 1, 2000);
    }
  }
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(CommandError::database(connection.error()));
  }
  // Each filter left null makes its own condition true, so one statement serves every combination.
  // The numbered placeholders let a value be bound once and used twice.
  auto select = (*connection)
                    ->prepare(
                        "SELECT id, job_id, run_id, level, message, created_at FROM backup_logs "
                        "WHERE (?1 IS NULL OR lower(level) = ?1) AND (?2 IS NULL OR job_id = ?2) "
                        "AND (?3 IS NULL OR lower(message) LIKE ?3) AND (?5 IS NULL OR id < ?5) "
                        "ORDER BY id DESC LIMIT ?4");
  if (!select) {
    return tl::unexpected(CommandError::database(select.error()));
  }
  select->bind(1, level).bind(2, job_id).bind(3, pattern).bind(4, limit).bind(5, before_id);
  Json entries = Json::array();
  while (true) {
    auto row = select->step();
    if (!row) {
      return tl::unexpected(CommandError::database(row.error()));
    }
    // A step has three outcomes: an error, handled above, false once the rows are used up, and
    // true for a row to read.
    if (!*row) {
      break;
    }
    Json entry = Json::object();
    entry["id"] = select->column_int64(0);
    entry["job_id"] = select->is_null(1) ? Json() : Json(select->column_int64(1));
    entry["run_id"] = select->is_null(2) ? Json() : Json(select->column_int64(2));
    entry["level"] = select->column_text(3);
    entry["message"] = select->column_text(4);
    entry["created_at"] = select->column_text(5);
    entries.push_back(std::move(entry));
  }
  return entries;
}

CommandResult<int64_t> clear_logs(const DbPool& pool) {
  int64_t deleted = 0;
  {
    // The inner scope lets go of this connection before write_log acquires one, so clearing does
    // not hold two at once.
    auto connection = pool.acquire();
    if (!connection) {
      return tl::unexpected(CommandError::database(connection.error()));
    }
    auto remove = (*connection)->prepare("DELETE FROM backup_logs");
    if (!remove) {
      return tl::unexpected(CommandError::database(remove.error()));
    }
    if (auto done = remove->run(); !done) {
      return tl::unexpected(CommandError::database(done.error()));
    }
    // Read on the connection that ran the delete, before another statement can change the count.
    deleted = (*connection)->changes();
  }
  write_log(pool, std::nullopt, std::nullopt, log_level::kInfo,
            "Journal vidé à la demande de l'utilisateur.");
  return deleted;
}

}  // namespace kesto
