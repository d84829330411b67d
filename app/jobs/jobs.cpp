// The job record: reading the payload, validating it, reading a stored row, building the view.
#include "app/jobs/jobs.h"

#include <algorithm>

#include "app/db/query.h"
#include "app/text.h"
#include "core/engine_error.h"
#include "core/scan.h"

namespace kesto {
namespace {

constexpr size_t kMaxNameCharacters = 120;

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

Schedule decode_schedule(Row& row) {
  Schedule schedule;
  schedule.frequency = parse_frequency(row.view()).value_or(Frequency::manual);
  schedule.hour = static_cast<uint32_t>(std::clamp<int64_t>(row.i64(), 0, 23));
  schedule.minute = static_cast<uint32_t>(std::clamp<int64_t>(row.i64(), 0, 59));
  if (const auto weekday = row.optional_i64()) {
    schedule.weekday = static_cast<uint8_t>(std::clamp<int64_t>(*weekday, 0, 6));
  }
  if (const auto day = row.optional_i64()) {
    schedule.day_of_month = static_cast<uint32_t>(std::clamp<int64_t>(*day, 1, 31));
  }
  return schedule;
}

}  // namespace

std::optional<SaveBackupJobRequest> save_request_from_json(const Json& value) {
  auto request = codec::decode<SaveBackupJobRequest>(value);
  return request ? std::optional(std::move(*request)) : std::nullopt;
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

BackupJob decode_job(Row& row) {
  BackupJob job;
  job.id = row.i64();
  job.name = row.text();
  job.source_path = row.text();
  job.destination_path = row.text();
  job.backup_type = parse_backup_type(row.view()).value_or(BackupType::full);
  job.is_enabled = row.i64() == 1;
  job.created_at = row.text();
  job.updated_at = row.optional_text();
  job.schedule = decode_schedule(row);
  job.watch_enabled = row.i64() == 1;
  job.destination_id = row.optional_text();
  if (const auto text = row.optional_text()) {
    job.filters = scan_filter_from_json(*text);
  }
  return job;
}

Json job_view(const BackupJob& job, const JobDerived& derived) {
  std::optional<std::string> next;
  if (derived.next_run_at) {
    next = format_timestamp(*derived.next_run_at);
  }
  return codec::encode(BackupJobView{job, next, derived.is_running, derived.is_watching});
}

}  // namespace kesto
