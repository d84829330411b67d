// The destination registry, its figures and the storage overview: the statements of destinations
// and the reads of backup_jobs and backup_runs that they need.
#include "app/destinations/destinations.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "app/db/db.h"
#include "app/text.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

constexpr const char* kDestinationGone = "Cette destination n'existe plus.";

constexpr std::string_view kSelectDestinations =
    "SELECT id, name, path, kind, created_at, last_seen_at, volume FROM destinations ORDER BY name";
constexpr std::string_view kSelectDestination =
    "SELECT id, name, path, kind, created_at, last_seen_at, volume FROM destinations WHERE id = ?";
constexpr std::string_view kSelectNameByPath = "SELECT name FROM destinations WHERE path = ?";
constexpr std::string_view kSelectPathById = "SELECT path FROM destinations WHERE id = ?";
constexpr std::string_view kInsertDestination =
    "INSERT INTO destinations (id, name, path, kind, created_at, last_seen_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// A destination moved to another folder learns that folder's volume anew.
constexpr std::string_view kUpdateDestination =
    "UPDATE destinations SET name = ?1, path = ?2, kind = ?3, volume = CASE WHEN path = ?2 THEN "
    "volume ELSE NULL END WHERE id = ?4";
constexpr std::string_view kRecordVolume =
    "UPDATE destinations SET volume = ? WHERE id = ? AND volume IS NULL";
constexpr std::string_view kStampSeen = "UPDATE destinations SET last_seen_at = ? WHERE id = ?";
constexpr std::string_view kDeleteDestination = "DELETE FROM destinations WHERE id = ?";

constexpr std::string_view kCountJobs =
    "SELECT COUNT(*) FROM backup_jobs WHERE destination_path = ?";
constexpr std::string_view kSelectJobDestinations = "SELECT id, destination_path FROM backup_jobs";
// The job's latest successful run: its id, end and the size of that complete copy (not the room
// taken on the disk).
constexpr std::string_view kLatestSuccess =
    "SELECT id, finished_at, bytes_total FROM backup_runs WHERE job_id = ? AND status = 'success' "
    "ORDER BY id DESC LIMIT 1";
// Every folder the storage figures cover, with the volume it was last found on: registered
// destinations first, then the jobs' destination folders.
constexpr std::string_view kSelectStorageFolders =
    "SELECT path, volume, 1 FROM destinations UNION ALL "
    "SELECT DISTINCT j.destination_path, v.volume, 0 FROM backup_jobs j LEFT JOIN job_volumes v "
    "ON v.job_id = j.id AND v.side = 'destination' AND v.path = j.destination_path";

struct DestinationRow {
  std::string id;
  std::string name;
  std::string path;
  std::string kind;
  std::string created_at;
  std::optional<std::string> last_seen_at;
  std::optional<VolumeId> volume;  // the volume the folder was first found on
};

DestinationRow decode_destination(const Statement& row) {
  const auto volume = row.column_optional_text(6);
  return {row.column_text(0),
          row.column_text(1),
          row.column_text(2),
          row.column_text(3),
          row.column_text(4),
          row.column_optional_text(5),
          volume ? VolumeId::parse(*volume) : std::nullopt};
}

tl::unexpected<CommandError> database_error(const DbError& error) {
  return tl::unexpected(CommandError::database(error));
}

// Runs `sql`, bound by `bind`, and hands every row to `read`.
template <typename Bind, typename Read>
CommandResult<void> for_each_row(const DbPool& pool, std::string_view sql, Bind bind, Read read) {
  auto connection = pool.acquire();
  if (!connection) {
    return database_error(connection.error());
  }
  auto select = (*connection)->prepare(sql);
  if (!select) {
    return database_error(select.error());
  }
  bind(*select);
  for (;;) {
    auto row = select->step();
    if (!row) {
      return database_error(row.error());
    }
    if (!*row) {
      return {};
    }
    read(*select);
  }
}

void no_binding(Statement&) {}

// Runs a prepared change and answers the number of rows it touched.
template <typename Bind>
CommandResult<int64_t> change_rows(const DbPool& pool, std::string_view sql, Bind bind) {
  return run_change(pool, sql, std::move(bind)).map_error(CommandError::database);
}

CommandResult<int64_t> count_jobs_writing_to(const DbPool& pool, const std::string& folder) {
  int64_t count = 0;
  auto done = for_each_row(
      pool, kCountJobs, [&](Statement& select) { select.bind(1, folder); },
      [&](const Statement& row) { count = row.column_int64(0); });
  if (!done) {
    return tl::unexpected(done.error());
  }
  return count;
}

CommandResult<DestinationRow> load_destination(const DbPool& pool, std::string_view id) {
  std::optional<DestinationRow> found;
  auto done = for_each_row(
      pool, kSelectDestination, [&](Statement& select) { select.bind(1, id); },
      [&](const Statement& row) { found = decode_destination(row); });
  if (!done) {
    return tl::unexpected(done.error());
  }
  if (!found) {
    return tl::unexpected(CommandError::not_found(kDestinationGone));
  }
  return std::move(*found);
}

// The folder as a list of parts: absolute, dot parts dropped, each two-dot part taking the part
// before it away, trailing separators ignored. Two texts of one folder compare equal.
std::vector<std::string> folder_parts(const std::string& folder) {
  std::filesystem::path path(folder);
  if (path.is_relative()) {
    std::error_code error;
    path = std::filesystem::current_path(error) / path;
  }
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal()) {
    if (part.empty() || part == "/") {
      continue;
    }
    parts.push_back(part.string());
  }
  return parts;
}

bool at_or_beneath(const std::vector<std::string>& folder, const std::vector<std::string>& root) {
  return folder.size() >= root.size() && std::equal(root.begin(), root.end(), folder.begin());
}

// The jobs whose destination lies at or beneath `folder`, part by part: a disk registered at its
// root protects what the jobs write into its sub-folders.
std::vector<int64_t> jobs_writing_into(const DbPool& pool, const std::string& folder) {
  const auto root = folder_parts(folder);
  std::vector<int64_t> jobs;
  (void)for_each_row(pool, kSelectJobDestinations, no_binding, [&](const Statement& row) {
    if (at_or_beneath(folder_parts(row.column_text(1)), root)) {
      jobs.push_back(row.column_int64(0));
    }
  });
  return jobs;
}

struct JobFigures {
  std::optional<std::string> last_backup_at;  // end of the newest of their latest successes
  int64_t stored_bytes = 0;
};

// What the jobs' latest successful runs hold. A query that fails leaves its figure at its empty
// value: the screens still show the folder.
JobFigures job_figures(const DbPool& pool, const std::vector<int64_t>& jobs) {
  JobFigures figures;
  int64_t newest_run = 0;
  for (const int64_t job : jobs) {
    (void)for_each_row(
        pool, kLatestSuccess, [&](Statement& select) { select.bind(1, job); },
        [&](const Statement& found) {
          figures.stored_bytes += found.column_int64(2);
          if (found.column_int64(0) > newest_run) {
            newest_run = found.column_int64(0);
            figures.last_backup_at = found.column_optional_text(1);
          }
        });
  }
  return figures;
}

// The figures of the jobs writing into the destination's folder.
Json destination_view(const DbPool& pool, const DestinationRow& row, const PathInspection& status) {
  const std::vector<int64_t> jobs = jobs_writing_into(pool, row.path);
  const JobFigures figures = job_figures(pool, jobs);
  Json out = Json::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["path"] = row.path;
  out["kind"] = row.kind;
  out["created_at"] = row.created_at;
  out["last_seen_at"] = row.last_seen_at ? Json(*row.last_seen_at) : Json(nullptr);
  out["status"] = path_inspection_json(status);
  out["job_count"] = jobs.size();
  out["last_backup_at"] = figures.last_backup_at ? Json(*figures.last_backup_at) : Json(nullptr);
  out["stored_bytes"] = figures.stored_bytes;
  return out;
}

// Inspects the folder of a registered destination; the first time it is found, its volume is
// recorded: from then on the folder is offline whenever it sits on another volume.
PathInspection inspect_registered(const DbPool& pool, const DestinationRow& row) {
  std::optional<VolumeId> found;
  PathInspection status = inspect_path_within(row.path, row.volume, &found);
  if (!row.volume && found) {
    (void)change_rows(pool, kRecordVolume,
                      [&](Statement& update) { update.bind(1, found->text()).bind(2, row.id); });
  }
  return status;
}

CommandResult<Json> reread_view(const DbPool& pool, std::string_view id) {
  return load_destination(pool, id).map([&](const DestinationRow& row) {
    return destination_view(pool, row, inspect_registered(pool, row));
  });
}

// A random version-4 UUID in lower-case hexadecimal with hyphens (8-4-4-4-12).
std::string new_destination_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& byte : bytes) {
      byte = static_cast<unsigned char>(device());
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

CommandResult<void> refuse_registered_path(const DbPool& pool, const std::string& path) {
  std::optional<std::string> holder;
  auto done = for_each_row(
      pool, kSelectNameByPath, [&](Statement& select) { select.bind(1, path); },
      [&](const Statement& row) { holder = row.column_text(0); });
  if (!done) {
    return done;
  }
  if (holder) {
    return tl::unexpected(
        CommandError::conflict("Ce dossier est déjà enregistré sous le nom « " + *holder + " »."));
  }
  return {};
}

std::string normalise_kind(const std::optional<std::string>& kind) {
  if (!kind) {
    return "local";
  }
  std::string trimmed = trim_unicode(*kind);
  return trimmed == "external" || trimmed == "network" ? trimmed : "local";
}

}  // namespace

std::optional<SaveDestinationRequest> destination_request_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto name = value.find("name");
  const auto path = value.find("path");
  const auto kind = value.find("kind");
  if (name == value.end() || !name->is_string() || path == value.end() || !path->is_string()) {
    return std::nullopt;
  }
  SaveDestinationRequest request{name->get<std::string>(), path->get<std::string>(), {}};
  if (kind != value.end() && !kind->is_null()) {
    if (!kind->is_string()) {
      return std::nullopt;
    }
    request.kind = kind->get<std::string>();
  }
  return request;
}

CommandResult<SaveDestinationRequest> validate_destination(const SaveDestinationRequest& request) {
  SaveDestinationRequest valid;
  valid.name = trim_unicode(request.name);
  if (valid.name.empty()) {
    return tl::unexpected(CommandError::invalid_input("Donnez un nom à cette destination."));
  }
  valid.path = trim_unicode(request.path);
  if (valid.path.empty()) {
    return tl::unexpected(CommandError::invalid_input("Choisissez un dossier."));
  }
  valid.kind = normalise_kind(request.kind);
  return valid;
}

CommandResult<Json> list_destinations(const DbPool& pool) {
  std::vector<DestinationRow> rows;
  auto read = for_each_row(pool, kSelectDestinations, no_binding,
                           [&](const Statement& row) { rows.push_back(decode_destination(row)); });
  if (!read) {
    return tl::unexpected(read.error());
  }
  Json views = Json::array();
  for (const auto& row : rows) {
    const PathInspection status = inspect_registered(pool, row);
    views.push_back(destination_view(pool, row, status));
    if (status.exists) {
      (void)change_rows(pool, kStampSeen, [&](Statement& update) {
        update.bind(1, now_timestamp()).bind(2, row.id);
      });
    }
  }
  return views;
}

CommandResult<Json> create_destination(const DbPool& pool, const SaveDestinationRequest& payload) {
  auto input = validate_destination(payload);
  if (!input) {
    return tl::unexpected(input.error());
  }
  if (auto free = refuse_registered_path(pool, input->path); !free) {
    return tl::unexpected(free.error());
  }
  const std::string id = new_destination_id();
  const std::string now = now_timestamp();
  const auto seen = inspect_path_within(input->path).exists ? std::optional(now) : std::nullopt;
  auto inserted = change_rows(pool, kInsertDestination, [&](Statement& insert) {
    insert.bind(1, id)
        .bind(2, input->name)
        .bind(3, input->path)
        .bind(4, *input->kind)
        .bind(5, now)
        .bind(6, seen);
  });
  if (!inserted) {
    return tl::unexpected(inserted.error());
  }
  return reread_view(pool, id);
}

CommandResult<Json> update_destination(const DbPool& pool, std::string_view destination_id,
                                       const SaveDestinationRequest& payload) {
  auto input = validate_destination(payload);
  if (!input) {
    return tl::unexpected(input.error());
  }
  auto changed = change_rows(pool, kUpdateDestination, [&](Statement& update) {
    update.bind(1, input->name).bind(2, input->path).bind(3, *input->kind).bind(4, destination_id);
  });
  if (!changed) {
    return tl::unexpected(changed.error());
  }
  if (*changed == 0) {
    return tl::unexpected(CommandError::not_found(kDestinationGone));
  }
  return reread_view(pool, destination_id);
}

CommandResult<void> delete_destination(const DbPool& pool, std::string_view destination_id) {
  std::optional<std::string> path;
  auto read = for_each_row(
      pool, kSelectPathById, [&](Statement& select) { select.bind(1, destination_id); },
      [&](const Statement& row) { path = row.column_text(0); });
  if (!read) {
    return read;
  }
  if (!path) {
    return tl::unexpected(CommandError::not_found(kDestinationGone));
  }
  auto jobs = count_jobs_writing_to(pool, *path);
  if (!jobs) {
    return tl::unexpected(jobs.error());
  }
  if (*jobs > 0) {
    return tl::unexpected(CommandError::conflict(
        std::to_string(*jobs) +
        " tâche(s) sauvegardent encore vers cette destination. Modifiez-les d'abord."));
  }
  auto deleted = change_rows(pool, kDeleteDestination,
                             [&](Statement& statement) { statement.bind(1, destination_id); });
  if (!deleted) {
    return tl::unexpected(deleted.error());
  }
  return {};
}

CommandResult<StorageOverview> storage_overview(const DbPool& pool, const VolumeSystem& volumes) {
  std::vector<std::tuple<std::string, std::optional<VolumeId>, bool>> folders;
  std::vector<std::vector<std::string>> registered;
  auto read = for_each_row(pool, kSelectStorageFolders, no_binding, [&](const Statement& row) {
    std::string folder = row.column_text(0);
    auto parts = folder_parts(folder);
    // A job writing at or beneath a registered destination is that destination's.
    if (row.column_int64(2) == 0 && std::ranges::any_of(registered, [&](const auto& root) {
          return at_or_beneath(parts, root);
        })) {
      return;
    }
    if (row.column_int64(2) == 1) {
      registered.push_back(std::move(parts));
    }
    const auto volume = row.column_optional_text(1);
    folders.emplace_back(std::move(folder), volume ? VolumeId::parse(*volume) : std::nullopt,
                         row.column_int64(2) == 1);
  });
  if (!read) {
    return tl::unexpected(read.error());
  }

  StorageOverview overview;
  std::set<std::string> counted_mounts;
  std::map<std::string, std::vector<int64_t>> jobs_by_folder;
  for (const auto& [folder, recorded, is_registered] : folders) {
    // A folder on another volume than the one it was found on (an unplugged disk's bare mount
    // point) is offline.
    std::optional<VolumeId> found;
    PathInspection inspection =
        inspect_path_within(folder, recorded, &found, kInspectionLimit, volumes);
    ++(inspection.exists ? overview.destinations_online : overview.destinations_offline);
    // A missing folder's figures would be those of the disk above its mount point; a volume
    // reached through two mount points counts once.
    if (inspection.exists && inspection.volume &&
        counted_mounts.insert(found ? found->text() : inspection.volume->mount_point).second) {
      overview.total_bytes += inspection.volume->space.total_bytes;
      overview.available_bytes += inspection.volume->space.available_bytes;
    }
    if (!is_registered) {
      if (jobs_by_folder.empty()) {
        (void)for_each_row(pool, kSelectJobDestinations, no_binding, [&](const Statement& row) {
          jobs_by_folder[row.column_text(1)].push_back(row.column_int64(0));
        });
      }
      UnregisteredFolder entry{std::move(inspection), jobs_by_folder[folder], {}, 0};
      const JobFigures figures = job_figures(pool, entry.job_ids);
      entry.last_backup_at = figures.last_backup_at;
      entry.stored_bytes = figures.stored_bytes;
      overview.unregistered_folders.push_back(std::move(entry));
    }
  }
  return overview;
}

}  // namespace kesto
