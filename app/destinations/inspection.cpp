// Inspection of one folder and the JSON records of inspections and volumes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/destinations/bounded_internal.h"
#include "app/destinations/destinations.h"

namespace kesto {
namespace {

constexpr const char* kReadOnly =
    "Dossier accessible en lecture seule : la sauvegarde ne pourra rien y écrire.";
constexpr const char* kNotAFolder = "Ce chemin existe mais n'est pas un dossier.";
constexpr const char* kNotFound =
    "Dossier introuvable. Le disque externe ou le partage réseau est peut-être déconnecté.";
constexpr const char* kNotAnswering =
    "Dossier indisponible : il ne répond pas. Le disque ou le partage réseau est peut-être "
    "bloqué ; réessayez dans un moment.";
constexpr const char* kFull =
    "Le disque de ce dossier est plein : la sauvegarde ne pourra rien y écrire.";
constexpr const char* kFailing =
    "Le disque de ce dossier renvoie des erreurs d'écriture : il est peut-être défectueux ou mal "
    "branché.";
constexpr const char* kDisconnected =
    "Dossier indisponible : le disque ou le partage réseau a été déconnecté.";
constexpr const char* kOtherVolume =
    "Dossier introuvable sur son disque : le disque est peut-être débranché (seul son point de "
    "montage vide est présent).";

// What one inspection found, the folder's volume included.
struct Inspected {
  PathInspection inspection;
  std::optional<VolumeId> identity;
};

// Never follows a link: a link named like the probe must not get some other file truncated.
// Never waits on a pipe of that name either.
int open_probe(const std::string& probe) {
  return ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0644);
}

// The error met creating an empty probe file in `folder`, 0 when it could be created. Whatever
// happened, the probe is removed afterwards.
int probe_write(const std::string& folder) {
  const std::string probe = (std::filesystem::path(folder) / kWriteProbeName).string();
  int fd = open_probe(probe);
  if (fd < 0 && errno == ELOOP) {
    ::unlink(probe.c_str());
    fd = open_probe(probe);
  }
  const int error = fd >= 0 ? 0 : errno;
  if (fd >= 0) {
    ::close(fd);
  }
  ::unlink(probe.c_str());
  return error;
}

// The errors of a disk or share that went away (its driver died, it was pulled out).
bool disconnected(int error) {
  return error == ENOTCONN || error == ENODEV || error == ESTALE;
}

// Why nothing can be written in a folder, by the error its probe met: a folder that is only
// readable (its rights, or a read-only medium), a full disk, or a disk that fails.
const char* write_problem(int error) {
  if (disconnected(error)) {
    return kDisconnected;
  }
  switch (error) {
    case EROFS:
    case EACCES:
    case EPERM:
      return kReadOnly;
    case ENOSPC:
    case EDQUOT:
      return kFull;
    default:
      return kFailing;
  }
}

// Read after the probe is gone, so the probe never counts.
std::optional<uint64_t> count_entries(const std::string& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  uint64_t count = 0;
  for (; !error && it != std::filesystem::directory_iterator() && count < kEntryCountCap;
       it.increment(error)) {
    if (it->path().filename() != kWriteProbeName) {
      ++count;
    }
  }
  if (error) {
    return std::nullopt;
  }
  return count;
}

// A text with a NUL byte would name a shorter path to the system: it names nothing (ENOENT).
tl::expected<struct stat, int> metadata(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos) {
    return tl::unexpected(ENOENT);
  }
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(errno);
  }
  return st;
}

// Why a folder cannot be looked at: missing, or on a disk or share that is gone.
const char* lookup_problem(int error) {
  return disconnected(error) || error == EIO ? kDisconnected : kNotFound;
}

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

uint64_t used(uint64_t total, uint64_t available) {
  return total > available ? total - available : 0;
}

PathInspection unavailable(std::string_view path, const char* problem) {
  PathInspection out;
  out.path = std::string(path);
  out.problem = problem;
  return out;
}

}  // namespace

PathInspection inspect_path_within(std::string_view path, const std::optional<VolumeId>& registered,
                                   std::optional<VolumeId>* found, std::chrono::milliseconds limit,
                                   const VolumeSystem& volumes) {
  const std::string text(path);
  auto answer = internal::BoundedCalls<Inspected>::instance().call(
      "inspect:" + text,
      [text, &volumes] {
        PathInspection inspection = inspect_path(text, volumes);
        auto identity = inspection.exists ? volume_of(text) : std::nullopt;
        return Inspected{std::move(inspection), std::move(identity)};
      },
      limit);
  if (!answer) {
    return unavailable(path, kNotAnswering);
  }
  if (found != nullptr) {
    *found = answer->identity;
  }
  if (registered && answer->inspection.exists &&
      (!answer->identity || !registered->same_volume(*answer->identity))) {
    return unavailable(path, kOtherVolume);
  }
  return std::move(answer->inspection);
}

bool folder_available(const std::string& path, const std::optional<VolumeId>& expected) {
  const auto available = internal::BoundedCalls<bool>::instance().call(
      "available:" + path + "\n" + (expected ? expected->text() : ""),
      [path, expected] {
        struct stat st {};
        if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
          return false;
        }
        const auto found = expected ? volume_of(path) : std::nullopt;
        return !expected || (found && expected->same_volume(*found));
      },
      kInspectionLimit);
  return available.value_or(false);
}

PathInspection inspect_path(std::string_view path, const VolumeSystem& volumes) {
  PathInspection out;
  out.path = std::string(path);
  if (const auto first = metadata(out.path); first && S_ISDIR(first->st_mode)) {
    out.exists = true;
    const int write_error = probe_write(out.path);
    out.writable = write_error == 0;
    if (!out.writable) {
      out.problem = write_problem(write_error);
    }
    out.entry_count = count_entries(out.path);
  } else {
    // Asked again: the first answer may have come from a drive that was just plugged in.
    const auto again = metadata(out.path);
    out.problem = again ? kNotAFolder : lookup_problem(again.error());
  }
  out.volume = find_volume(path, volumes);
  return out;
}

StorageFigures storage_figures(const StorageOverview& overview, bool with_folders) {
  const uint64_t used_bytes = used(overview.total_bytes, overview.available_bytes);
  return StorageFigures{
      .total_bytes = overview.total_bytes,
      .available_bytes = overview.available_bytes,
      .used_bytes = used_bytes,
      .used_percent = percent(used_bytes, overview.total_bytes),
      .destinations_online = overview.destinations_online,
      .destinations_offline = overview.destinations_offline,
      .unregistered_folders =
          with_folders ? std::optional(overview.unregistered_folders) : std::nullopt,
  };
}

Json storage_overview_json(const StorageOverview& overview, bool with_folders) {
  return codec::encode(storage_figures(overview, with_folders));
}

}  // namespace kesto

kesto::Json kesto::codec::Wire<kesto::VolumeInfo>::encode(const VolumeInfo& volume) {
  const uint64_t used_bytes = used(volume.space.total_bytes, volume.space.available_bytes);
  return codec::encode(VolumeView{
      .mount_point = volume.mount_point,
      .total_bytes = volume.space.total_bytes,
      .available_bytes = volume.space.available_bytes,
      .used_bytes = used_bytes,
      .used_percent = percent(used_bytes, volume.space.total_bytes),
      .file_system = volume.file_system,
      .is_removable = volume.is_removable,
  });
}
