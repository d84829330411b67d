#include "core/volume.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <type_traits>
#include <vector>

#include "core/fs_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

struct MountLine {
  uint64_t id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;  // the folder of the file system shown there: "/" unless a bind mount
  std::string mount_point;
  std::string file_system;
  std::string source;
  std::string options;  // the file system's own: "rw,user_id=1000,group_id=1000"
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
  std::string mount_point;
  if (!(in >> mount.id >> parent >> device >> mount.root >> mount_point)) {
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
  in >> mount.options;
  mount.root = unescape(mount.root);
  mount.mount_point = unescape(mount_point);
  mount.source = unescape(mount.source);
  return mount;
}

std::vector<MountLine> read_mounts() {
  std::vector<MountLine> mounts;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    if (auto mount = parse_line(line)) {
      mounts.push_back(std::move(*mount));
    }
  }
  return mounts;
}

std::optional<MountLine> mount_by_id(uint64_t id) {
  for (MountLine& mount : read_mounts()) {
    if (mount.id == id) {
      return std::move(mount);
    }
  }
  return std::nullopt;
}

// The mount holding path (an existing path), or nothing.
std::optional<MountLine> mount_of(const fs::path& path) {
  const auto id = mount_id_of(path);
  return id ? mount_by_id(*id) : std::nullopt;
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

// The name of the link that udev keeps in folder (/dev/disk/by-uuid, /dev/disk/by-label) for the
// block device major:minor, as udev wrote it.
std::optional<std::string> udev_link(const char* folder, unsigned major, unsigned minor) {
  std::error_code error;
  for (const auto& link : fs::directory_iterator(folder, error)) {
    struct stat st {};
    if (::stat(link.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        ::major(st.st_rdev) == major && ::minor(st.st_rdev) == minor) {
      return link.path().filename().string();
    }
  }
  return std::nullopt;
}

// udev writes the blanks and slashes of a label in its link's name as \x20, \x2f.
std::string udev_unescape(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 2) == "\\x" && i + 3 < name.size() &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3])) != 0) {
      out += static_cast<char>(std::stoi(std::string(name.substr(i + 2, 2)), nullptr, 16));
      i += 3;
      continue;
    }
    out += name[i];
  }
  return out;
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

// The key of a volume whose file system does not tell its identity: where it is plugged.
std::string placement_key(const MountLine& mount) {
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

// Keys that name the volume itself, which can be looked for wherever it is mounted: UUIDs and
// network shares, not device nodes, device numbers, images' paths or mount points.
bool names_the_volume(std::string_view key) {
  if (key.starts_with("uuid:")) {
    return true;
  }
  if (!key.starts_with("source:")) {
    return false;
  }
  const std::string_view source = key.substr(std::string_view("source:").size());
  return source.starts_with("//") ||
         (!source.starts_with('/') && source.find(':') != std::string_view::npos);
}

// What a file system says of itself in its superblock.
struct Superblock {
  std::string uuid;  // or its serial number; empty when it has none
  std::string label;
};

// The superblock of a device or image; nothing when it cannot be read (/dev/sdb1 for a user
// outside the disk group) or does not hold one known file system.
std::optional<Superblock> read_superblock(const fs::path& backing) {
  const std::unique_ptr<std::remove_pointer_t<blkid_probe>, decltype(&blkid_free_probe)> probe(
      blkid_new_probe_from_filename(backing.c_str()), &blkid_free_probe);
  if (!probe) {
    return std::nullopt;
  }
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
  if (blkid_do_safeprobe(probe.get()) != 0) {
    return std::nullopt;
  }
  const auto value = [&](const char* name) {
    const char* data = nullptr;
    return blkid_probe_lookup_value(probe.get(), name, &data, nullptr) == 0 && data != nullptr
               ? std::string(data)
               : std::string();
  };
  return Superblock{value("UUID"), value("LABEL")};
}

bool is_disk_file(const struct stat& st) {
  return S_ISBLK(st.st_mode) || S_ISREG(st.st_mode);
}

// The device node of the block device major:minor: the mount's source when it is that node.
std::optional<fs::path> block_device(const MountLine& mount) {
  const dev_t device = ::makedev(mount.major, mount.minor);
  struct stat st {};
  if (::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
    return fs::path(mount.source);
  }
  const std::unique_ptr<char, decltype(&std::free)> name(blkid_devno_to_devname(device),
                                                         &std::free);
  return name ? std::optional<fs::path>(name.get()) : std::nullopt;
}

// The value of name in a mount's options ("user_id=1000"), when it is a number.
std::optional<uid_t> numeric_option(const std::string& options, std::string_view name) {
  std::istringstream in(options);
  for (std::string option; std::getline(in, option, ',');) {
    if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=') {
      try {
        return static_cast<uid_t>(std::stoul(option.substr(name.size() + 1)));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// "/a/b/" and "/a/./b" as "/a/b".
fs::path normal(const fs::path& path) {
  fs::path out = path.lexically_normal();
  return out.has_filename() || !out.has_relative_path() ? out : out.parent_path();
}

// The arguments written in full ("/…") that the process whose folder is /proc/<pid> was started
// with. A driver given relative paths that has since left the folder it started in (as daemons
// go to "/") no longer tells which files they named.
std::vector<fs::path> full_path_arguments(const fs::path& process) {
  std::vector<fs::path> paths;
  std::ifstream in(process / "cmdline", std::ios::binary);
  for (std::string argument; std::getline(in, argument, '\0');) {
    if (argument.starts_with('/')) {
      paths.push_back(normal(argument));
    }
  }
  return paths;
}

// The disk or image that the process whose folder is /proc/<pid> holds open beside /dev/fuse, as a
// path that opens that very file: the one its arguments name, else the only one it holds (it may
// hold others that it inherited from whoever started it).
std::optional<fs::path> fuse_driver_disk(const fs::path& process,
                                         const std::vector<fs::path>& arguments) {
  const dev_t kFuseDevice = ::makedev(10, 229);  // /dev/fuse
  bool serves_fuse = false;
  std::vector<fs::path> disks;
  std::optional<fs::path> named;
  std::error_code error;
  // Files come and go while the folders of /proc are read: an error ends the reading.
  for (fs::directory_iterator it(process / "fd", error), end; !error && it != end;
       it.increment(error)) {
    const fs::path fd = it->path();
    struct stat st {};
    if (::stat(fd.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISCHR(st.st_mode) && st.st_rdev == kFuseDevice) {
      serves_fuse = true;
    } else if (is_disk_file(st)) {
      disks.push_back(fd);
      std::error_code unreadable;
      const fs::path target = fs::read_symlink(fd, unreadable);
      if (!unreadable &&
          std::find(arguments.begin(), arguments.end(), normal(target)) != arguments.end()) {
        named = fd;
      }
    }
  }
  if (!serves_fuse) {
    return std::nullopt;
  }
  return named ? named : disks.size() == 1 ? std::optional<fs::path>(disks.front()) : std::nullopt;
}

// The disk or image that the driver of a FUSE mount reads. The kernel does not say which process
// serves a mount: the driver is a process of the mount's owner that holds /dev/fuse open and was
// started with the mount point among its arguments.
std::optional<fs::path> fuse_backing(const MountLine& mount) {
  const auto owner = numeric_option(mount.options, "user_id");
  const fs::path mount_point = normal(mount.mount_point);
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const fs::path process = it->path();
    const std::string pid = process.filename().string();
    struct stat st {};
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        ::stat(process.c_str(), &st) != 0 || (owner && st.st_uid != *owner)) {
      continue;
    }
    const auto arguments = full_path_arguments(process);
    if (std::find(arguments.begin(), arguments.end(), mount_point) == arguments.end()) {
      continue;
    }
    if (auto disk = fuse_driver_disk(process, arguments)) {
      return disk;
    }
  }
  return std::nullopt;
}

// The device or image holding a mount's file system, as a path to open; nothing for file systems
// without one (tmpfs, shares) and when it cannot be found.
std::optional<fs::path> backing_of(const MountLine& mount) {
  if (mount.major != 0) {
    return block_device(mount);
  }
  if (!mount.file_system.starts_with("fuse")) {
    return std::nullopt;
  }
  struct stat st {};
  if (mount.source.starts_with('/') && ::stat(mount.source.c_str(), &st) == 0) {
    return is_disk_file(st) ? std::optional<fs::path>(mount.source) : std::nullopt;
  }
  // Drivers that name themselves as the source ("fusefat") say nothing of what they read.
  return source_names_volume(mount.source) ? std::nullopt : fuse_backing(mount);
}

// One mount, with the superblock of its disk read at most once.
class MountedVolume {
 public:
  explicit MountedVolume(MountLine mount) : mount_(std::move(mount)) {}

  // The key of the file system mounted there; path is a folder of it.
  std::string key(const fs::path& path) {
    if (mount_.major != 0) {
      if (auto uuid = udev_link("/dev/disk/by-uuid", mount_.major, mount_.minor)) {
        return "uuid:" + *uuid;
      }
    }
    if (fsid_is_uuid(mount_.file_system)) {
      if (auto uuid = uuid_from_fsid(path)) {
        return "uuid:" + *uuid;
      }
    }
    if (const auto& read = superblock(); read && !read->uuid.empty()) {
      former_key_ = placement_key(mount_);
      return "uuid:" + read->uuid;
    }
    return placement_key(mount_);
  }

  std::string label() {
    if (const auto& read = superblock(); read && !read->label.empty()) {
      return read->label;
    }
    if (mount_.major != 0) {
      if (auto link = udev_link("/dev/disk/by-label", mount_.major, mount_.minor)) {
        return udev_unescape(*link);
      }
    }
    return fs::path(mount_.mount_point).filename().string();
  }

  VolumeId identity(const fs::path& path) {
    VolumeId id;
    id.file_system = mount_.file_system;
    id.key = key(path);
    id.mount_point = mount_.mount_point;
    id.label = label();
    id.former_key = former_key_;
    return id;
  }

 private:
  const std::optional<Superblock>& superblock() {
    if (!read_) {
      const auto backing = backing_of(mount_);
      read_ = backing ? read_superblock(*backing) : std::nullopt;
    }
    return *read_;
  }

  MountLine mount_;
  std::optional<std::optional<Superblock>> read_;
  std::string former_key_;
};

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

// Whether path is base or lies beneath it; both absolute and normal.
bool is_within(const fs::path& path, const fs::path& base) {
  const fs::path relative = path.lexically_relative(base);
  return !relative.empty() && *relative.begin() != "..";
}

// The mount points that an fstab lists for file systems: not swap, "none", "/" or relative ones.
std::vector<fs::path> fstab_mount_points(const fs::path& fstab) {
  std::vector<fs::path> points;
  std::ifstream in(fstab);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string source;
    std::string mount_point;
    std::string type;
    if (!(fields >> source >> mount_point >> type) || source.starts_with('#') || type == "swap" ||
        mount_point == "none") {
      continue;
    }
    const fs::path point = normal(unescape(mount_point));
    if (point.is_absolute() && point.has_relative_path()) {
      points.push_back(point);
    }
  }
  return points;
}

// The folders on the way from root to folder where a desktop mounts a removable disk: root/<x>,
// and root/<x>/<y> unless a disk is mounted at root/<x> (its folders are then its own).
std::vector<fs::path> removable_mount_points(const fs::path& folder, const fs::path& root,
                                             const std::set<fs::path>& mounted) {
  const fs::path base = normal(root);
  if (!is_within(folder, base) || folder == base) {
    return {};
  }
  const fs::path relative = folder.lexically_relative(base);
  auto name = relative.begin();
  const fs::path first = base / *name;
  if (mounted.contains(first)) {
    return {};
  }
  std::vector<fs::path> points{first};
  if (++name != relative.end()) {
    points.push_back(first / *name);
  }
  return points;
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
  VolumeId volume;
  volume.file_system = text.substr(0, blank);
  volume.key = text.substr(blank + 1);
  return volume;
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
  auto mount = mount_of(*existing);
  if (!mount) {
    return std::nullopt;
  }
  return MountedVolume(std::move(*mount)).identity(*existing);
}

std::optional<VolumeId> find_mounted(const VolumeId& volume) {
  if (!names_the_volume(volume.key)) {
    return std::nullopt;
  }
  for (MountLine& mount : read_mounts()) {
    if (mount.file_system != volume.file_system || mount.root != "/") {
      continue;
    }
    const fs::path mount_point = mount.mount_point;
    MountedVolume candidate(std::move(mount));
    if (candidate.key(mount_point) == volume.key) {
      return candidate.identity(mount_point);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> awaited_mount_point(const fs::path& folder, const fs::path& fstab,
                                            const std::vector<fs::path>& removable_roots) {
  std::error_code error;
  fs::path target = fs::absolute(folder, error);
  const fs::path resolved = fs::weakly_canonical(target, error);
  target = normal(error ? target : resolved);
  std::set<fs::path> mounted;
  for (const MountLine& mount : read_mounts()) {
    mounted.insert(normal(mount.mount_point));
  }
  std::optional<fs::path> deepest;
  const auto consider = [&](const fs::path& point) {
    if (is_within(target, point) && !mounted.contains(point) &&
        (!deepest || is_within(point, *deepest))) {
      deepest = point;
    }
  };
  for (const fs::path& point : fstab_mount_points(fstab)) {
    consider(point);
  }
  for (const fs::path& root : removable_roots) {
    for (const fs::path& point : removable_mount_points(target, root, mounted)) {
      consider(point);
    }
  }
  if (!deepest) {
    return std::nullopt;
  }
  const auto existing = deepest_existing(target);
  const auto holder = existing ? mount_of(*existing) : std::nullopt;
  if (holder && is_within(normal(holder->mount_point), *deepest)) {
    return std::nullopt;
  }
  return deepest;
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
