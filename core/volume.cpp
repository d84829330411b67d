#include "core/volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/fs_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

struct MountLine {
  uint64_t id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;
  std::string file_system;
  std::string source;
};

// mountinfo writes blanks, tabs, new lines and backslashes of paths as \ooo.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits(text.substr(i + 1, 3));
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<MountLine> parse_line(const std::string& line) {
  std::istringstream in(line);
  MountLine mount;
  uint64_t parent = 0;
  std::string device;
  std::string root;
  std::string mount_point;
  if (!(in >> mount.id >> parent >> device >> root >> mount_point)) {
    return std::nullopt;
  }
  if (std::sscanf(device.c_str(), "%u:%u", &mount.major, &mount.minor) != 2) {
    return std::nullopt;
  }
  for (std::string field; in >> field;) {
    if (field == "-") {
      break;
    }
  }
  if (!(in >> mount.file_system >> mount.source)) {
    return std::nullopt;
  }
  mount.mount_point = unescape(mount_point);
  mount.source = unescape(mount.source);
  return mount;
}

std::optional<MountLine> mount_by_id(uint64_t id) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    if (auto mount = parse_line(line); mount && mount->id == id) {
      return mount;
    }
  }
  return std::nullopt;
}

std::optional<struct statx> statx_of(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_MNT_ID | STATX_INO, &sx) != 0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return sx;
}

// The deepest folder of path that exists, path itself included.
std::optional<fs::path> deepest_existing(const fs::path& path) {
  fs::path candidate = path.is_absolute() ? path : fs::absolute(path);
  for (;;) {
    if (internal::stat_path(candidate)) {
      return candidate;
    }
    if (!candidate.has_relative_path()) {
      return std::nullopt;
    }
    candidate = candidate.parent_path();
  }
}

// The UUID that udev found for the block device major:minor, when udev keeps its links.
std::optional<std::string> uuid_from_udev(unsigned major, unsigned minor) {
  std::error_code error;
  for (const auto& link : fs::directory_iterator("/dev/disk/by-uuid", error)) {
    struct stat st {};
    if (::stat(link.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        ::major(st.st_rdev) == major && ::minor(st.st_rdev) == minor) {
      return link.path().filename().string();
    }
  }
  return std::nullopt;
}

// File systems whose statfs identifier is made from their UUID rather than from the device.
bool fsid_is_uuid(std::string_view file_system) {
  return file_system == "ext2" || file_system == "ext3" || file_system == "ext4" ||
         file_system == "xfs" || file_system == "btrfs";
}

std::optional<std::string> uuid_from_fsid(const fs::path& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  std::array<int, 2> words{};
  static_assert(sizeof(words) == sizeof(st.f_fsid));
  std::memcpy(words.data(), &st.f_fsid, sizeof(words));
  if (words[0] == 0 && words[1] == 0) {
    return std::nullopt;
  }
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "fsid-%08x%08x", static_cast<unsigned>(words[0]),
                static_cast<unsigned>(words[1]));
  return std::string(text.data());
}

// A source names the volume when it is a path (a device, an image) or a share (host:/export,
// //host/share); "tmpfs", "none" or "overlay" name nothing.
bool source_names_volume(std::string_view source) {
  return source.starts_with('/') || source.find(':') != std::string_view::npos;
}

std::string key_for(const MountLine& mount, const fs::path& path) {
  if (mount.major != 0) {
    if (auto uuid = uuid_from_udev(mount.major, mount.minor)) {
      return "uuid:" + *uuid;
    }
  }
  if (fsid_is_uuid(mount.file_system)) {
    if (auto uuid = uuid_from_fsid(path)) {
      return "uuid:" + *uuid;
    }
  }
  if (source_names_volume(mount.source)) {
    return "source:" + mount.source;
  }
  // The kernel numbers devices without a disk (major 0: overlay, tmpfs, most FUSE drivers) anew
  // at every mount, so only where they are mounted tells them apart over time.
  if (mount.major == 0) {
    return "mount:" + mount.mount_point;
  }
  return "device:" + std::to_string(mount.major) + ":" + std::to_string(mount.minor);
}

bool windows_file_system(std::string_view type) {
  constexpr std::array<std::string_view, 8> kWindows{"vfat",  "msdos", "exfat", "ntfs",
                                                     "ntfs3", "cifs",  "smb3",  "smbfs"};
  if (std::find(kWindows.begin(), kWindows.end(), type) != kWindows.end()) {
    return true;
  }
  // FUSE drivers of FAT, exFAT and NTFS disks: "fuse.fusefat", "fuse.exfat", "fuseblk" …
  return type.starts_with("fuse") &&
         (type.find("fat") != std::string_view::npos ||
          type.find("ntfs") != std::string_view::npos || type == "fuseblk");
}

bool casefold_attribute(int folder) {
  int flags = 0;
  constexpr int kCaseFold = 0x40000000;  // FS_CASEFOLD_FL, missing from older headers
  return ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kCaseFold) != 0;
}

}  // namespace

std::string VolumeId::text() const {
  return file_system + " " + key;
}

std::optional<VolumeId> VolumeId::parse(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank + 1 == text.size()) {
    return std::nullopt;
  }
  return VolumeId{std::string(text.substr(0, blank)), std::string(text.substr(blank + 1)), {}};
}

std::optional<uint64_t> mount_id_of(const fs::path& path) {
  const auto sx = statx_of(AT_FDCWD, path.c_str(), 0);
  return sx ? std::optional<uint64_t>(sx->stx_mnt_id) : std::nullopt;
}

std::optional<uint64_t> mount_id_of(int fd) {
  const auto sx = statx_of(fd, "", AT_EMPTY_PATH);
  return sx ? std::optional<uint64_t>(sx->stx_mnt_id) : std::nullopt;
}

std::optional<VolumeId> volume_of(const fs::path& path) {
  const auto existing = deepest_existing(path);
  if (!existing) {
    return std::nullopt;
  }
  const auto id = mount_id_of(*existing);
  if (!id) {
    return std::nullopt;
  }
  const auto mount = mount_by_id(*id);
  if (!mount) {
    return std::nullopt;
  }
  return VolumeId{mount->file_system, key_for(*mount, *existing), mount->mount_point};
}

NameRules name_rules(int folder) {
  const auto id = mount_id_of(folder);
  const auto mount = id ? mount_by_id(*id) : std::nullopt;
  NameRules rules;
  rules.windows_names = mount && windows_file_system(mount->file_system);
  rules.folds_case = rules.windows_names || (mount && mount->file_system == "hfsplus") ||
                     casefold_attribute(folder);
  if (mount && (mount->file_system == "vfat" || mount->file_system == "msdos" ||
                mount->file_system == "fuse.fusefat")) {
    rules.largest_file = (uint64_t{1} << 32) - 1;
  }
  return rules;
}

NameRules name_rules(const fs::path& folder) {
  const auto existing = deepest_existing(folder);
  if (!existing) {
    return {};
  }
  const internal::Fd fd(::open(existing->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() ? name_rules(fd.get()) : NameRules{};
}

}  // namespace kesto
