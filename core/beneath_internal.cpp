#include "core/beneath_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/store.h"
#include "core/volume.h"

namespace kesto::internal {
namespace {

using std::chrono::nanoseconds;

constexpr size_t kNameMax = 255;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::error_code error_of(int value) {
  return {value, std::generic_category()};
}

constexpr uint64_t kFuseMagic = 0x65735546;

// The format of the block device dev as udev recorded it, else as its first sector tells it when
// this process may read the device: "vfat", "exfat", "ntfs", or empty when neither tells.
std::string device_format(dev_t dev) {
  const std::string id = std::to_string(::major(dev)) + ":" + std::to_string(::minor(dev));
  std::ifstream udev("/run/udev/data/b" + id);
  for (std::string line; std::getline(udev, line);) {
    if (line.starts_with("E:ID_FS_TYPE=")) {
      return line.substr(std::string_view("E:ID_FS_TYPE=").size());
    }
  }
  std::ifstream uevent("/sys/dev/block/" + id + "/uevent");
  std::string name;
  for (std::string line; std::getline(uevent, line);) {
    if (line.starts_with("DEVNAME=")) {
      name = line.substr(std::string_view("DEVNAME=").size());
    }
  }
  const Fd device(name.empty() ? -1 : ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  std::array<char, 512> sector{};
  if (!device.valid() || ::pread(device.get(), sector.data(), sector.size(), 0) !=
                             static_cast<ssize_t>(sector.size())) {
    return {};
  }
  const std::string_view boot(sector.data(), sector.size());
  if (boot.substr(3, 8) == "NTFS    ") {
    return "ntfs";
  }
  if (boot.substr(3, 8) == "EXFAT   ") {
    return "exfat";
  }
  if (boot.substr(82, 5) == "FAT32" || boot.substr(54, 3) == "FAT") {
    return "vfat";
  }
  return {};
}

// A FUSE driver keeps times as finely as its format and its own code allow: fusefat the two
// seconds of FAT, exfat-fuse whole seconds (it drops the hundredths that exFAT holds), ntfs-3g the
// 100 ns of NTFS. The mount's type names the driver ("fuse.fusefat"), except for drivers of block
// devices ("fuseblk"), told by the format of their device.
std::optional<nanoseconds> fuse_granularity(int folder, const std::filesystem::path& path) {
  const auto volume = volume_of(path);
  struct stat st {};
  if (!volume || ::fstat(folder, &st) != 0) {
    return std::nullopt;
  }
  std::string format = volume->file_system;
  if (format == "fuseblk") {
    format = device_format(st.st_dev);
  }
  if (format.find("exfat") != std::string::npos) {
    return std::chrono::seconds{1};
  }
  if (format.find("fat") != std::string::npos) {
    return std::chrono::seconds{2};
  }
  if (format.find("ntfs") != std::string::npos) {
    return nanoseconds{100};
  }
  return std::nullopt;
}

// openat2 with every link refused and ".." kept below dir, in one call.
int open_beneath(int dir, const char* relative, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, relative, &how, sizeof how));
}

// Opens the folder name in dir, never through a link; what is in the way is handled as asked.
tl::expected<Fd, std::error_code> step_into(int dir, const std::string& name, bool create,
                                            InTheWay in_the_way, bool& made) {
  if (name == "..") {
    return tl::make_unexpected(error_of(EXDEV));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd next(::openat(dir, name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (next.valid()) {
      return next;
    }
    const int error = errno;
    struct stat st {};
    if (error == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return tl::make_unexpected(error_of(ELOOP));
      }
      if (!S_ISREG(st.st_mode) || in_the_way != InTheWay::replace_files) {
        return tl::make_unexpected(error_of(ENOTDIR));
      }
      if (::unlinkat(dir, name.c_str(), 0) != 0) {
        return tl::make_unexpected(last_error());
      }
    } else if (error != ENOENT || !create) {
      return tl::make_unexpected(error_of(error));
    }
    if (::mkdirat(dir, name.c_str(), 0777) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return tl::make_unexpected(last_error());
    }
  }
  return tl::make_unexpected(error_of(ENOTDIR));
}

// The folders open on the way down to the parent of the last folder reached, below a root and at
// the same places below a model, so that each next folder is reached from its nearest open
// ancestor: a deep tree is not looked up by long paths again and again. Links are never followed
// below the root; below the model they are, as a walk of the source that follows them would.
// At most open_depth() levels stay open; deeper folders are opened from the deepest one kept.
class FolderTrail {
 public:
  FolderTrail(int root, int model_root) : root_(root), model_root_(model_root) {}

  // The folders holding the last name of relative (plain names joined by "/"), below the root and
  // below the model; -1 where there is none.
  std::pair<int, int> parents_of(std::string_view relative) {
    const std::string_view parent = split_parent(relative).first;
    keep_common_part(parent);
    while (trail_.size() < parent.size()) {
      const size_t begin = trail_.empty() ? 0 : trail_.size() + 1;
      if (levels_.size() >= open_depth()) {
        return open_rest(parent.substr(begin));
      }
      const size_t end = std::min(parent.find('/', begin), parent.size());
      const std::string name(parent.substr(begin, end - begin));
      Fd folder(::openat(top(), name.c_str(), kFolderFlags | O_NOFOLLOW));
      if (!folder.valid()) {
        return {-1, -1};
      }
      const int model_parent = model_top();
      Fd model(model_parent < 0 ? -1 : ::openat(model_parent, name.c_str(), kFolderFlags));
      levels_.push_back({std::move(folder), std::move(model)});
      trail_.append(trail_.empty() ? "" : "/").append(name);
    }
    return {top(), model_top()};
  }

 private:
  struct Level {
    Fd folder;
    Fd model;
  };

  int top() const { return levels_.empty() ? root_ : levels_.back().folder.get(); }
  int model_top() const { return levels_.empty() ? model_root_ : levels_.back().model.get(); }

  // Closes the levels that are not on the way to parent.
  void keep_common_part(std::string_view parent) {
    const size_t common = static_cast<size_t>(
        std::mismatch(trail_.begin(), trail_.end(), parent.begin(), parent.end()).first -
        trail_.begin());
    while (!levels_.empty() && (trail_.size() > common ||
                                (trail_.size() < parent.size() && parent[trail_.size()] != '/'))) {
      levels_.pop_back();
      trail_.resize(split_parent(trail_).first.size());
    }
  }

  // Beyond the levels kept open: the rest of the way in one look-up from the deepest one.
  std::pair<int, int> open_rest(std::string_view rest) {
    const std::string path(rest);
    deep_ = Fd(open_beneath(top(), path.c_str(), kFolderFlags));
    const int model_parent = model_top();
    deep_model_ = Fd(model_parent < 0 ? -1 : ::openat(model_parent, path.c_str(), kFolderFlags));
    return {deep_.get(), deep_model_.get()};
  }

  const int root_;
  const int model_root_;
  std::vector<Level> levels_;
  std::string trail_;  // the path of the deepest level kept
  Fd deep_;
  Fd deep_model_;
};

}  // namespace

std::vector<std::string> names_in(int folder, std::error_code& error) {
  std::vector<std::string> names;
  const int fd = ::openat(folder, ".", kFolderFlags);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    error = last_error();
    if (fd >= 0) {
      ::close(fd);
    }
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

tl::expected<RootFolder, std::error_code> RootFolder::open(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), kFolderFlags));
  if (!fd.valid()) {
    return tl::make_unexpected(last_error());
  }
  return RootFolder(path, std::move(fd));
}

tl::expected<int, std::error_code> RootFolder::folder(std::string_view relative, bool create,
                                                      InTheWay in_the_way) {
  if (relative.empty()) {
    return fd_.get();
  }
  if (cached_.valid() && relative == cached_relative_) {
    return cached_.get();
  }
  // Below the folder kept open, only the rest of the path is looked up: in a deep tree, starting
  // from the root each time would cost depth × files.
  int base = fd_.get();
  std::string_view rest = relative;
  if (cached_.valid() && relative.size() > cached_relative_.size() &&
      relative.starts_with(cached_relative_) && relative[cached_relative_.size()] == '/') {
    base = cached_.get();
    rest = relative.substr(cached_relative_.size() + 1);
  }
  const std::string wanted(relative);
  Fd fd(open_beneath(base, std::string(rest).c_str(), kFolderFlags));
  if (!fd.valid()) {
    const int error = errno;
    const bool may_mend =
        (error == ENOENT && create) || (error == ENOTDIR && in_the_way == InTheWay::replace_files);
    if (!may_mend && error != ENOSYS) {
      return tl::make_unexpected(error_of(error));
    }
    auto walked = walk_down(base, base == fd_.get() ? std::string() : cached_relative_, rest,
                            create, in_the_way);
    if (!walked) {
      return tl::make_unexpected(walked.error());
    }
    fd = std::move(*walked);
  }
  cached_ = std::move(fd);
  cached_relative_ = wanted;
  return cached_.get();
}

// One name at a time, for what openat2 cannot do: make missing folders, replace stale files.
tl::expected<Fd, std::error_code> RootFolder::walk_down(int base, std::string reached,
                                                        std::string_view relative, bool create,
                                                        InTheWay in_the_way) {
  Fd current;
  size_t pos = 0;
  while (pos <= relative.size()) {
    const size_t end = std::min(relative.find('/', pos), relative.size());
    const std::string name(relative.substr(pos, end - pos));
    pos = end + 1;
    if (name.empty() || name == ".") {
      continue;
    }
    reached += reached.empty() ? name : "/" + name;
    bool made = false;
    auto next = step_into(current.valid() ? current.get() : base, name, create, in_the_way, made);
    if (!next) {
      return tl::make_unexpected(next.error());
    }
    if (made) {
      made_.push_back(reached);
    }
    current = std::move(*next);
  }
  if (!current.valid()) {
    return Fd(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  }
  return current;
}

std::error_code RootFolder::sync() const {
  return ::syncfs(fd_.get()) == 0 ? std::error_code{} : last_error();
}

std::optional<nanoseconds> RootFolder::time_granularity() const {
  struct statfs info {};
  if (::fstatfs(fd_.get(), &info) != 0) {
    return std::nullopt;
  }
  switch (static_cast<uint64_t>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x9123683E:  // btrfs
    case 0x58465342:  // XFS
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // F2FS
    case 0x2FC12FC1:  // ZFS
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlay
      return nanoseconds{0};
    case 0x5346544E:  // NTFS
    case 0x7366746E:  // ntfs3
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
      return nanoseconds{100};
    case 0x4D44:  // FAT
      return std::chrono::seconds{2};
    case 0x2011BAB0:  // exFAT
      return std::chrono::milliseconds{10};
    case kFuseMagic:
      return fuse_granularity(fd_.get(), path_);
    default:
      return std::nullopt;
  }
}

bool RootFolder::renames_reset_times() const {
  struct statfs info {};
  return ::fstatfs(fd_.get(), &info) == 0 && static_cast<uint64_t>(info.f_type) == kFuseMagic;
}

void RootFolder::copy_folder_modes(const std::filesystem::path& model, mode_t always_kept) {
  const Fd model_root(::open(model.c_str(), kFolderFlags));
  if (!model_root.valid()) {
    return;
  }
  // Children first: a parent that loses its owner's search right must not hide them.
  FolderTrail trail(fd_.get(), model_root.get());
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    const auto [folder, model_folder] = trail.parents_of(*made);
    const std::string leaf(split_parent(*made).second);
    struct stat st {};
    if (folder < 0 || model_folder < 0 ||
        ::fstatat(model_folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    const Fd made_folder(::openat(folder, leaf.c_str(), kFolderFlags | O_NOFOLLOW));
    if (made_folder.valid()) {
      (void)::fchmod(made_folder.get(), (st.st_mode & 07777) | always_kept);
    }
  }
  made_.clear();
}

MediumWatch::MediumWatch(const std::filesystem::path& folder)
    : MediumWatch(folder, Fd(::open(folder.c_str(), kFolderFlags))) {}

MediumWatch::MediumWatch(const std::filesystem::path& path, int folder)
    : MediumWatch(path, Fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0))) {}

MediumWatch::MediumWatch(const std::filesystem::path& path, Fd fd)
    : path_(path), fd_(std::move(fd)) {
  struct stat st {};
  if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) {
    return;
  }
  mount_ = mount_id_of(fd_.get());
  // Only a disk the system lists can be seen leaving it (a container may list none).
  if (::major(st.st_dev) != 0) {
    device_ = "/sys/dev/block/" + std::to_string(::major(st.st_dev)) + ":" +
              std::to_string(::minor(st.st_dev));
    if (::access(device_.c_str(), F_OK) != 0) {
      device_.clear();
    }
  }
}

std::optional<std::error_code> MediumWatch::gone() const {
  if (!fd_.valid()) {
    return std::nullopt;
  }
  // Asked of the file system itself: a FUSE driver that ended leaves attributes cached.
  struct statfs info {};
  if (::fstatfs(fd_.get(), &info) != 0) {
    return last_error();
  }
  // Unmounted, even lazily as the desktop does when a disk is pulled out: the path now leads to
  // another mount, or nowhere.
  if (mount_ && mount_id_of(path_) != mount_) {
    return error_of(ENODEV);
  }
  // A disk's file system outlives its device until it is unmounted, answering every read of
  // what it has not cached with an input/output error.
  if (!device_.empty() && ::access(device_.c_str(), F_OK) != 0) {
    return error_of(ENODEV);
  }
  return std::nullopt;
}

std::pair<std::string_view, std::string_view> split_parent(std::string_view relative) {
  const size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) {
    return {std::string_view{}, relative};
  }
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

std::error_code remove_entry(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0) {
    return {};
  }
  if (errno != EISDIR && errno != EPERM) {
    return last_error();
  }
  const Fd inner(::openat(folder, name.c_str(), kFolderFlags | O_NOFOLLOW));
  struct stat outer_st {};
  struct stat inner_st {};
  if (!inner.valid() || ::fstat(folder, &outer_st) != 0 || ::fstat(inner.get(), &inner_st) != 0) {
    return last_error();
  }
  if (outer_st.st_dev != inner_st.st_dev) {
    return error_of(EBUSY);  // a file system mounted there is not ours to empty
  }
  std::error_code error;
  for (const std::string& child : names_in(inner.get(), error)) {
    if (const std::error_code removed = remove_entry(inner.get(), child)) {
      return removed;
    }
  }
  if (error) {
    return error;
  }
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? std::error_code{} : last_error();
}

namespace {

// name cut at a character boundary to at most room bytes.
std::string_view cut_name(std::string_view name, size_t room) {
  if (name.size() <= room) {
    return name;
  }
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;  // never split a UTF-8 sequence
  }
  return name.substr(0, cut);
}

}  // namespace

std::string part_name(std::string_view name) {
  std::string out(cut_name(name, kNameMax - kPartSuffix.size()));
  out += kPartSuffix;
  return out;
}

std::string part_name(std::string_view name, std::string_view tag) {
  std::string out(cut_name(name, kNameMax - kPartSuffix.size() - tag.size() - 1));
  out += '.';
  out += tag;
  out += kPartSuffix;
  return out;
}

bool stored_time_matches(Instant stored, Instant source, std::optional<nanoseconds> granularity) {
  const nanoseconds difference = stored > source ? stored - source : source - stored;
  if (granularity) {
    return granularity->count() == 0 ? difference.count() == 0 : difference < *granularity;
  }
  // The stored time's own precision: the power of ten its fraction is a multiple of, or two
  // seconds (as FAT keeps) when it has no fraction at all.
  const int64_t fraction = (stored.time_since_epoch() % std::chrono::seconds{1}).count();
  if (fraction == 0) {
    return difference < std::chrono::seconds{2};
  }
  int64_t precision = 1;
  while (fraction % (precision * 10) == 0) {
    precision *= 10;
  }
  return difference < nanoseconds{precision};
}

std::string write_error_text(std::error_code error) {
  if (error.value() == ELOOP || error.value() == EXDEV) {
    return "un lien symbolique se trouve sur le chemin de la copie : rien n'est écrit à travers "
           "lui";
  }
  return error.message();
}

}  // namespace kesto::internal
