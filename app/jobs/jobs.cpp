// The job record: reading the payload, validating it, reading a stored row, building the view.
#include "app/jobs/jobs.h"

#include <algorithm>

#include "app/db/db.h"
#include "app/text.h"
#include "core/engine_error.h"
#include "core/scan.h"

namespace kesto {
namespace {

constexpr size_t kMaxNameCharacters = 120;

// --- payload ---

// The value under key, or nullptr when absent or null.
const Json* field(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// A non-negative integer that fits in 32 bits.
std::optional<uint32_t> read_u32(const Json& value) {
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    return number <= UINT32_MAX ? std::optional(static_cast<uint32_t>(number)) : std::nullopt;
  }
  const auto number = value.get<int64_t>();
  return number >= 0 && number <= UINT32_MAX ? std::optional(static_cast<uint32_t>(number))
                                             : std::nullopt;
}

// Reads `key` of `object` into `out` with `reader`; true when the key is absent or null (the
// caller decides whether that is allowed through `required`) or read.
template <typename T, typename Reader>
bool read_field(const Json& object, const char* key, bool required, std::optional<T>& out,
                Reader reader) {
  const Json* value = field(object, key);
  if (value == nullptr) {
    return !required;
  }
  out = reader(*value);
  return out.has_value();
}

std::optional<std::string> read_string(const Json& value) {
  return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

std::optional<bool> read_bool(const Json& value) {
  return value.is_boolean() ? std::optional(value.get<bool>()) : std::nullopt;
}

std::optional<ScanFilter> read_filter(const Json& value) {
  return scan_filter_from_value(value);
}

std::optional<ScheduleDto> read_schedule(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  std::optional<std::string> frequency;
  std::optional<uint32_t> hour;
  std::optional<uint32_t> minute;
  ScheduleDto schedule;
  if (!read_field(value, "frequency", true, frequency, read_string) ||
      !read_field(value, "hour", true, hour, read_u32) ||
      !read_field(value, "minute", true, minute, read_u32) ||
      !read_field(value, "weekday", false, schedule.weekday, read_u32) ||
      !read_field(value, "day_of_month", false, schedule.day_of_month, read_u32)) {
    return std::nullopt;
  }
  schedule.frequency = std::move(*frequency);
  schedule.hour = *hour;
  schedule.minute = *minute;
  return schedule;
}

// --- validation ---

tl::unexpected<CommandError> invalid(std::string message) {
  return tl::unexpected(CommandError::invalid_input(std::move(message)));
}

// Hour and minute capped, a weekday beyond Sunday dropped, a day of month brought into 1..31.
Schedule normalise_schedule(Frequency frequency, const ScheduleDto& dto) {
  Schedule schedule;
  schedule.frequency = frequency;
  schedule.hour = std::min<uint32_t>(dto.hour, 23);
  schedule.minute = std::min<uint32_t>(dto.minute, 59);
  if (dto.weekday && *dto.weekday < 7) {
    schedule.weekday = static_cast<uint8_t>(*dto.weekday);
  }
  if (dto.day_of_month) {
    schedule.day_of_month = std::clamp<uint32_t>(*dto.day_of_month, 1, 31);
  }
  return schedule;
}

CommandResult<Schedule> validate_schedule(const std::optional<ScheduleDto>& sent) {
  if (!sent) {
    return Schedule{};
  }
  const auto frequency = parse_frequency(sent->frequency);
  if (!frequency) {
    return invalid("Fréquence de planification inconnue : " + frequency.error());
  }
  return normalise_schedule(*frequency, *sent);
}

CommandResult<void> validate_filter(const std::optional<ScanFilter>& filters) {
  if (!filters) {
    return {};
  }
  const auto patterns = invalid_patterns(*filters);
  if (patterns.empty()) {
    return {};
  }
  std::string message = "Motif de filtrage invalide : ";
  for (size_t i = 0; i < patterns.size(); ++i) {
    message += (i == 0 ? "" : ", ") + patterns[i];
  }
  return invalid(std::move(message));
}

// Steps 1 to 4: the four texts, trimmed and not empty.
CommandResult<JobInput> validate_texts(const SaveBackupJobRequest& request) {
  JobInput input;
  input.name = trim_unicode(request.name);
  if (input.name.empty()) {
    return invalid("Donnez un nom à cette tâche.");
  }
  if (count_characters(input.name) > kMaxNameCharacters) {
    return invalid("Le nom de la tâche est trop long (120 caractères maximum).");
  }
  input.source_path = trim_unicode(request.source_path);
  if (input.source_path.empty()) {
    return invalid("Choisissez le dossier à sauvegarder.");
  }
  input.destination_path = trim_unicode(request.destination_path);
  if (input.destination_path.empty()) {
    return invalid("Choisissez l'emplacement où copier les fichiers.");
  }
  return input;
}

// --- stored rows ---

int64_t clamp_column(const Statement& row, int column, int64_t low, int64_t high) {
  return std::clamp(row.column_int64(column), low, high);
}

std::optional<int64_t> clamp_optional_column(const Statement& row, int column, int64_t low,
                                             int64_t high) {
  const auto value = row.column_optional_int64(column);
  return value ? std::optional(std::clamp(*value, low, high)) : std::nullopt;
}

Schedule decode_schedule(const Statement& row) {
  Schedule schedule;
  schedule.frequency = parse_frequency(row.column_text(8)).value_or(Frequency::manual);
  schedule.hour = static_cast<uint32_t>(clamp_column(row, 9, 0, 23));
  schedule.minute = static_cast<uint32_t>(clamp_column(row, 10, 0, 59));
  if (const auto weekday = clamp_optional_column(row, 11, 0, 6)) {
    schedule.weekday = static_cast<uint8_t>(*weekday);
  }
  if (const auto day = clamp_optional_column(row, 12, 1, 31)) {
    schedule.day_of_month = static_cast<uint32_t>(*day);
  }
  return schedule;
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

template <typename T>
Json optional_json(const std::optional<T>& number) {
  return number ? Json(*number) : Json(nullptr);
}

Json schedule_json(const Schedule& schedule) {
  Json out = Json::object();
  out["frequency"] = frequency_name(schedule.frequency);
  out["hour"] = schedule.hour;
  out["minute"] = schedule.minute;
  out["weekday"] = optional_json(schedule.weekday);
  out["day_of_month"] = optional_json(schedule.day_of_month);
  return out;
}

Json filter_json(const std::optional<ScanFilter>& filters) {
  return filters ? scan_filter_to_value(*filters) : Json(nullptr);
}

}  // namespace

std::optional<SaveBackupJobRequest> save_request_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  std::optional<std::string> name;
  std::optional<std::string> source;
  std::optional<std::string> destination;
  std::optional<std::string> type;
  SaveBackupJobRequest request;
  if (!read_field(value, "name", true, name, read_string) ||
      !read_field(value, "source_path", true, source, read_string) ||
      !read_field(value, "destination_path", true, destination, read_string) ||
      !read_field(value, "backup_type", true, type, read_string) ||
      !read_field(value, "is_enabled", false, request.is_enabled, read_bool) ||
      !read_field(value, "watch_enabled", false, request.watch_enabled, read_bool) ||
      !read_field(value, "destination_id", false, request.destination_id, read_string) ||
      !read_field(value, "schedule", false, request.schedule, read_schedule) ||
      !read_field(value, "filters", false, request.filters, read_filter)) {
    return std::nullopt;
  }
  request.name = std::move(*name);
  request.source_path = std::move(*source);
  request.destination_path = std::move(*destination);
  request.backup_type = std::move(*type);
  return request;
}

CommandResult<JobInput> validate_job(const SaveBackupJobRequest& request) {
  auto input = validate_texts(request);
  if (!input) {
    return input;
  }
  const auto type = parse_backup_type(request.backup_type);
  if (!type) {
    return invalid(type.error());
  }
  input->backup_type = *type;
  if (auto paths = check_paths(input->source_path, input->destination_path); !paths) {
    return tl::unexpected(CommandError::from_record(to_error_record(paths.error())));
  }
  auto schedule = validate_schedule(request.schedule);
  if (!schedule) {
    return tl::unexpected(schedule.error());
  }
  input->schedule = *schedule;
  if (auto filter = validate_filter(request.filters); !filter) {
    return tl::unexpected(filter.error());
  }
  input->filters = request.filters;
  if (request.destination_id) {
    if (auto id = trim_unicode(*request.destination_id); !id.empty()) {
      input->destination_id = std::move(id);
    }
  }
  input->is_enabled = request.is_enabled.value_or(true);
  input->watch_enabled = request.watch_enabled.value_or(false);
  return input;
}

BackupJob decode_job(const Statement& row) {
  BackupJob job;
  job.id = row.column_int64(0);
  job.name = row.column_text(1);
  job.source_path = row.column_text(2);
  job.destination_path = row.column_text(3);
  job.backup_type = parse_backup_type(row.column_text(4)).value_or(BackupType::full);
  job.is_enabled = row.column_int64(5) == 1;
  job.created_at = row.column_text(6);
  job.updated_at = row.column_optional_text(7);
  job.schedule = decode_schedule(row);
  job.watch_enabled = row.column_int64(13) == 1;
  job.destination_id = row.column_optional_text(14);
  if (const auto text = row.column_optional_text(15)) {
    job.filters = scan_filter_from_json(*text);
  }
  return job;
}

Json job_view(const BackupJob& job, const JobDerived& derived) {
  Json out = Json::object();
  out["id"] = job.id;
  out["name"] = job.name;
  out["source_path"] = job.source_path;
  out["destination_path"] = job.destination_path;
  out["backup_type"] = backup_type_name(job.backup_type);
  out["is_enabled"] = job.is_enabled;
  out["created_at"] = job.created_at;
  out["updated_at"] = optional_json(job.updated_at);
  out["schedule"] = schedule_json(job.schedule);
  out["watch_enabled"] = job.watch_enabled;
  out["destination_id"] = optional_json(job.destination_id);
  out["filters"] = filter_json(job.filters);
  out["next_run_at"] =
      derived.next_run_at ? Json(format_timestamp(*derived.next_run_at)) : Json(nullptr);
  out["is_running"] = derived.is_running;
  out["is_watching"] = derived.is_watching;
  return out;
}

}  // namespace kesto
