// The destination registry, its figures and the storage overview.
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

#include "app/destinations/destinations_store_internal.h"
#include "app/text.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

using destinations_store::DestinationRow;
using destinations_store::JobDestination;
using destinations_store::StorageFolder;

constexpr const char* kDestinationGone = "Cette destination n'existe plus.";

// A failed query keeps its own error, while a query that finds no row becomes not_found, so
// callers handle a single error path.
CommandResult<DestinationRow> load_destination(const DbPool& pool, std::string_view id) {
  return destinations_store::by_id(pool, id).and_then(
      [](std::optional<DestinationRow> found) -> CommandResult<DestinationRow> {
        if (!found) {
          return tl::unexpected(CommandError::not_found(kDestinationGone));
        }
        return std::move(*found);
      });
}

// The folder as a list of parts: absolute, dot parts dropped, each two-dot part taking the part
// before it away, trailing separators ignored. Two texts of one folder compare equal.
std::vector<std::string> folder_parts(const std::string& folder) {
  // For example "/mnt/a/../disk/" normalises to "/mnt/disk/" and gives {"mnt", "disk"}. The
  // normalising works on the text alone: links are not followed and the folder need not exist.
  std::filesystem::path path(folder);
  if (path.is_relative()) {
    std::error_code error;
    // The error_code overload keeps an unreadable current folder from throwing; the path then
    // simply stays relative.
    path = std::filesystem::current_path(error) / path;
  }
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal()) {
    // A trailing separator shows up as an empty last part, and the root as "/". Both are skipped,
    // so the root folder itself gives an empty list.
    if (part.empty() || part == "/") {
      continue;
    }
    parts.push_back(part.string());
  }
  return parts;
}

// The size test must come first, because std::equal reads as many parts from folder as root has.
// Comparing whole parts keeps /mnt/disk2 out of /mnt/disk, which a text prefix test would not. An
// empty root (the folder "/") holds every folder.
bool at_or_beneath(const std::vector<std::string>& folder, const std::vector<std::string>& root) {
  return folder.size() >= root.size() && std::equal(root.begin(), root.end(), folder.begin());
}

// The jobs whose destination lies at or beneath `folder`, part by part: a disk registered at its
// root protects what the jobs write into its sub-folders.
std::vector<int64_t> jobs_writing_into(const DbPool& pool, const std::string& folder) {
  const auto root = folder_parts(folder);
  std::vector<int64_t> jobs;
  // A failed query counts as no jobs, so the caller shows zero figures instead of an error.
  for (const auto& job :
       destinations_store::job_folders(pool).value_or(std::vector<JobDestination>{})) {
    if (at_or_beneath(folder_parts(job.folder), root)) {
      jobs.push_back(job.job_id);
    }
  }
  return jobs;
}

// Totals over a set of jobs. With no successful run among them, the date stays empty and the size
// zero.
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
    const auto found = destinations_store::latest_success(pool, job);
    // Skips both a failed query and a job that has no successful run yet.
    if (!found || !*found) {
      continue;
    }
    figures.stored_bytes += (*found)->bytes_total;
    // The newest run is picked by its id, not by comparing dates. With latest successes 7 and 12,
    // the date comes from run 12, whatever order the jobs are in, while the bytes of both are
    // summed.
    if ((*found)->run_id > newest_run) {
      newest_run = (*found)->run_id;
      figures.last_backup_at = (*found)->finished_at;
    }
  }
  return figures;
}

// The figures of the jobs writing into the destination's folder.
DestinationView destination_view(const DbPool& pool, const DestinationRow& row,
                                 PathInspection status) {
  // Starts from the stored row and fills in what is computed on each call: the inspection, the job
  // count and the jobs' figures. The caller does the inspection, so this function only queries the
  // database.
  const std::vector<int64_t> jobs = jobs_writing_into(pool, row.view.path);
  JobFigures figures = job_figures(pool, jobs);
  DestinationView view = row.view;
  view.status = std::move(status);
  view.job_count = static_cast<int64_t>(jobs.size());
  view.last_backup_at = std::move(figures.last_backup_at);
  view.stored_bytes = figures.stored_bytes;
  return view;
}

// Inspects the folder of a registered destination; the first time it is found, its volume is
// recorded: from then on the folder is offline whenever it sits on another volume.
PathInspection inspect_registered(const DbPool& pool, const DestinationRow& row) {
  std::optional<VolumeId> found;
  PathInspection status = inspect_path_within(row.view.path, row.volume, &found);
  // A volume already recorded is never overwritten here, otherwise a bare mount point could take
  // the place of the unplugged disk. The result of the write is ignored: if it fails, the
  // inspection still stands.
  if (!row.volume && found) {
    (void)destinations_store::record_volume(pool, row.view.id, *found);
  }
  return status;
}

// Reads the row again after a write, so the answer shows what the database holds and not what was
// sent. Its inspection may also record the volume of a folder just registered.
CommandResult<Json> reread_view(const DbPool& pool, std::string_view id) {
  return load_destination(pool, id).map([&](const DestinationRow& row) {
    return codec::encode(destination_view(pool, row, inspect_registered(pool, row)));
  });
}

// A random version-4 UUID in lower-case hexadecimal with hyphens (8-4-4-4-12).
std::string new_destination_id() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success; any other result falls back to the standard library's random
  // device, of which each call supplies one byte.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& byte : bytes) {
      byte = static_cast<unsigned char>(device());
    }
  }
  // The upper half of byte 6 becomes the version digit 4 and the lower half stays random: 0xAB
  // becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the standard variant: 0xFF becomes 0xBF. The first digit
  // of the fourth group is therefore 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each byte writes two digits, so a hyphen before bytes 4, 6, 8 and 10 falls after 8, 12, 16
    // and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

// The lookup has two layers: the outer one fails when the query does, the inner one is empty when
// no destination holds the path. Only a name found there is a conflict, and the message quotes it.
CommandResult<void> refuse_registered_path(const DbPool& pool, const std::string& path) {
  auto holder = destinations_store::name_at(pool, path);
  if (!holder) {
    return tl::unexpected(holder.error());
  }
  if (*holder) {
    return tl::unexpected(
        CommandError::conflict("Ce dossier est déjà enregistré sous le nom « " + **holder + " »."));
  }
  return {};
}

// The comparison is case-sensitive: " network " gives "network", but "Network" gives "local".
std::string normalise_kind(const std::optional<std::string>& kind) {
  if (!kind) {
    return "local";
  }
  std::string trimmed = trim_unicode(*kind);
  return trimmed == "external" || trimmed == "network" ? trimmed : "local";
}

}  // namespace

// Builds a new request instead of changing the one received, so callers must store the result to
// get the trimmed values. The name is checked first: when both are blank, the user is told about
// the name.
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
  auto rows = destinations_store::all(pool);
  if (!rows) {
    return tl::unexpected(rows.error());
  }
  std::vector<DestinationView> views;
  for (const auto& row : *rows) {
    views.push_back(destination_view(pool, row, inspect_registered(pool, row)));
    // The status was moved into the view, so it is read back from there. A failed stamp is ignored
    // and the listing still answers.
    if (views.back().status.exists) {
      (void)destinations_store::stamp_seen(pool, row.view.id);
    }
  }
  return codec::encode(views);
}

CommandResult<Json> create_destination(const DbPool& pool, const SaveDestinationRequest& payload) {
  auto input = validate_destination(payload);
  if (!input) {
    return tl::unexpected(input.error());
  }
  // Checked with the trimmed path, the same text that is inserted below, and before an id is made
  // or the disk touched.
  if (auto free = refuse_registered_path(pool, input->path); !free) {
    return tl::unexpected(free.error());
  }
  const std::string id = new_destination_id();
  const std::string now = now_timestamp();
  // No recorded volume is passed, since a new destination has none yet; the inspection in
  // reread_view is what records it. A folder that is missing now is still registered, with no
  // last-seen time.
  const auto seen = inspect_path_within(input->path).exists ? std::optional(now) : std::nullopt;
  auto inserted = destinations_store::insert(pool, id, *input, now, seen);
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
  auto changed = destinations_store::update(pool, destination_id, *input);
  if (!changed) {
    return tl::unexpected(changed.error());
  }
  // No row changed means that no destination has this id. Without this check the failure would
  // only surface when the row is read again.
  if (*changed == 0) {
    return tl::unexpected(CommandError::not_found(kDestinationGone));
  }
  return reread_view(pool, destination_id);
}

CommandResult<void> delete_destination(const DbPool& pool, std::string_view destination_id) {
  auto path = destinations_store::path_of(pool, destination_id);
  if (!path) {
    return tl::unexpected(path.error());
  }
  // An empty path means the id is unknown, which is reported as not_found rather than as a
  // successful deletion.
  if (!*path) {
    return tl::unexpected(CommandError::not_found(kDestinationGone));
  }
  auto jobs = destinations_store::jobs_writing_at(pool, **path);
  if (!jobs) {
    return tl::unexpected(jobs.error());
  }
  // A missing count is taken as zero, which lets the removal go ahead; a failed query has already
  // returned above.
  if (const int64_t writing = jobs->value_or(0); writing > 0) {
    return tl::unexpected(CommandError::conflict(
        std::to_string(writing) +
        " tâche(s) sauvegardent encore vers cette destination. Modifiez-les d'abord."));
  }
  return destinations_store::remove(pool, destination_id);
}

// Works in two passes: the first drops job folders that a registered destination covers, the
// second inspects each remaining folder and adds up its figures.
CommandResult<StorageOverview> storage_overview(const DbPool& pool, const VolumeSystem& volumes) {
  auto rows = destinations_store::storage_folders(pool);
  if (!rows) {
    return tl::unexpected(rows.error());
  }
  std::vector<StorageFolder> folders;
  std::vector<std::vector<std::string>> registered;
  // A job folder is compared only with the destinations already seen, so this relies on the query
  // listing registered rows first. With /mnt/disk registered, a job folder /mnt/disk/photos is
  // dropped and /srv/out is kept.
  for (auto& row : *rows) {
    auto parts = folder_parts(row.path);
    // A job writing at or beneath a registered destination is that destination's.
    if (!row.is_registered && std::ranges::any_of(registered, [&](const auto& root) {
          return at_or_beneath(parts, root);
        })) {
      continue;
    }
    if (row.is_registered) {
      registered.push_back(std::move(parts));
    }
    folders.push_back(std::move(row));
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
      // Reached only when the set accepts the key for the first time. The key is the volume's
      // identity, or its mount point when no identity was found. Two folders on one volume of 100
      // bytes add 100, not 200.
      overview.total_bytes += inspection.volume->space.total_bytes;
      overview.available_bytes += inspection.volume->space.available_bytes;
    }
    if (!is_registered) {
      // Loaded at the first unregistered folder and then reused. The lookup below adds an entry
      // even for a folder without jobs, so the map is no longer empty and the query is not
      // repeated, even after it failed.
      if (jobs_by_folder.empty()) {
        for (const auto& job :
             destinations_store::job_folders(pool).value_or(std::vector<JobDestination>{})) {
          jobs_by_folder[job.folder].push_back(job.job_id);
        }
      }
      // The last two members start empty because their figures are computed from entry.job_ids,
      // which must be in place first.
      UnregisteredFolder entry{folder, std::move(inspection), jobs_by_folder[folder], {}, 0};
      const JobFigures figures = job_figures(pool, entry.job_ids);
      entry.last_backup_at = figures.last_backup_at;
      entry.stored_bytes = figures.stored_bytes;
      overview.unregistered_folders.push_back(std::move(entry));
    }
  }
  return overview;
}

std::optional<VolumeId> registered_volume_of(const DbPool& pool, const std::string& folder) {
  const auto rows = destinations_store::all(pool);
  if (!rows) {
    return std::nullopt;
  }
  const auto parts = folder_parts(folder);
  std::optional<VolumeId> found;
  size_t depth = 0;
  for (const auto& row : *rows) {
    const auto root = folder_parts(row.view.path);
    // The deepest destination with a recorded volume wins: for /mnt/disk/a/b, a destination at
    // /mnt/disk/a (3 parts) beats /mnt/disk (2 parts). One without a volume is passed over, even
    // if deeper. Testing !found lets a destination at "/" be taken, whose depth of 0 would not
    // exceed the starting value. At equal depth the first row stays.
    if (row.volume && at_or_beneath(parts, root) && (!found || root.size() > depth)) {
      found = row.volume;
      if (found->label.empty()) {
        found->label = row.view.name;
      }
      depth = root.size();
    }
  }
  return found;
}

// For example, /mnt/old/photos/2024 carried from /mnt/old to /media/new becomes
// /media/new/photos/2024. When folder and from are the same place, the answer is to as given.
std::optional<std::string> carried_over(const std::string& folder, const std::string& from,
                                        const std::string& to) {
  const auto parts = folder_parts(folder);
  const auto root = folder_parts(from);
  if (!at_or_beneath(parts, root)) {
    return std::nullopt;
  }
  std::filesystem::path moved(to);
  // Starts after the parts shared with from, so only the remainder is appended; its dot parts are
  // already resolved.
  for (size_t i = root.size(); i < parts.size(); ++i) {
    moved /= parts[i];
  }
  return moved.string();
}

}  // namespace kesto
