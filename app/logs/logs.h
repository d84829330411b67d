// The backup log: the user's journal of French lines with a level and, when they concern one, a
// job and a run. Writers never fail (a line that cannot be written is simply missing); the log
// screen reads it through recent_logs and empties it through clear_logs. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/json.h"

namespace kesto {

struct AppState;

class DbPool;

namespace log_level {
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kError = "error";
}  // namespace log_level

void write_log(const DbPool& pool, std::optional<int64_t> job_id, std::optional<int64_t> run_id,
               std::string_view level, std::string_view message);

// All lines in one transaction, in order; nothing on an empty list; all or none.
void write_log_batch(const DbPool& pool, std::optional<int64_t> job_id,
                     std::optional<int64_t> run_id, std::string_view level,
                     const std::vector<std::string>& messages);

struct LogQuery {
  std::optional<std::string> level;
  std::optional<int64_t> job_id;
  std::optional<std::string> search;
  std::optional<uint32_t> limit;
  // Only lines older than this one: the next page of a screen that already shows the newest.
  std::optional<int64_t> before_id;
};

// A line's level as the screens receive it; the stored text is one of log_level's.
enum class LogLevel { info, success, warning, error };

// One line of the journal as the screens receive it.
struct LogEntry {
  int64_t id = 0;
  std::optional<int64_t> job_id;
  std::optional<int64_t> run_id;
  LogLevel level = LogLevel::info;
  std::string message;
  std::string created_at;
};

// Reads a LogQuery object (all keys optional); nothing on a wrong type.
std::optional<LogQuery> log_query_from_json(const Json& value);

// Newest first, as a JSON array of LogEntry objects.
CommandResult<Json> recent_logs(const DbPool& pool, const std::optional<LogQuery>& query);

// Deletes every line, then writes the one line saying so; answers the number deleted.
CommandResult<int64_t> clear_logs(const DbPool& pool);

struct RecentLogsArguments {
  std::optional<LogQuery> query;
};

CommandResult<Json> cmd_recent_logs(AppState& state, const RecentLogsArguments& args);
CommandResult<int64_t> cmd_clear_logs(AppState& state);

}  // namespace kesto

template <>
struct kesto::codec::Names<kesto::LogLevel> {
  static constexpr std::string_view name = "LogLevel";
  static constexpr std::array values = {
      std::pair{kesto::LogLevel::info, kesto::log_level::kInfo},
      std::pair{kesto::LogLevel::success, kesto::log_level::kSuccess},
      std::pair{kesto::LogLevel::warning, kesto::log_level::kWarning},
      std::pair{kesto::LogLevel::error, kesto::log_level::kError},
  };
};

template <>
struct kesto::codec::Fields<kesto::LogQuery> {
  static constexpr std::string_view name = "LogQuery";
  static constexpr auto list = std::tuple{
      field("level", &LogQuery::level).optional(),
      field("job_id", &LogQuery::job_id).optional(),
      field("search", &LogQuery::search).optional(),
      field("limit", &LogQuery::limit).optional(),
      field("before_id", &LogQuery::before_id).optional(),
  };
};

template <>
struct kesto::codec::Fields<kesto::LogEntry> {
  static constexpr std::string_view name = "LogEntry";
  static constexpr auto list = std::tuple{
      field("id", &LogEntry::id),           field("job_id", &LogEntry::job_id),
      field("run_id", &LogEntry::run_id),   field("level", &LogEntry::level),
      field("message", &LogEntry::message), field("created_at", &LogEntry::created_at),
  };
};

template <>
struct kesto::codec::Fields<kesto::RecentLogsArguments> {
  static constexpr std::string_view name = "RecentLogsArguments";
  static constexpr auto list = std::tuple{
      field("query", &RecentLogsArguments::query).optional(),
  };
};
