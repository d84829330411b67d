// The machine's mounted file systems and the lookup of the volume that holds a path.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "app/destinations/destinations.h"
#include "app/destinations/volumes_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// File systems that only show the kernel's own objects: nothing can be backed up there.
const std::set<std::string, std::less<>> kPseudoFileSystems = {
    "autofs", "binfmt_misc", "bpf",        "cgroup",     "cgroup2",   "configfs", "debugfs",
    "devpts", "devtmpfs",    "efivarfs",   "fusectl",    "hugetlbfs", "mqueue",   "nsfs",
    "proc",   "pstore",      "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",    "tracefs",
};

// The views point into the caller's line, which must outlive them. Runs of blanks give no empty
// fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < line.size()) {
    // For the last field find returns npos, and min turns that into the end of the line.
    const size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) {
      fields.push_back(line.substr(start, end - start));
    }
    start = end + 1;
  }
  return fields;
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

// The kernel writes a blank, tab, newline and backslash of a path as \ooo.
std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // All three digits must be present and octal; otherwise the backslash is copied as an ordinary
    // character.
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
        is_octal(text[i + 3])) {
      // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a blank; for \134 it gives 64 + 24 + 4 = 92,
      // a backslash.
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Reads "8:17" into 8 and 17. Both numbers must fill their side of the colon completely, so "x:1",
// "8:" and values too large for 32 bits are refused. The outputs may already be partly written
// when it returns false.
bool read_device(std::string_view text, uint32_t& major, uint32_t& minor) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const auto first = std::from_chars(text.data(), text.data() + colon, major);
  const auto second = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor);
  return first.ec == std::errc() && first.ptr == text.data() + colon && second.ec == std::errc() &&
         second.ptr == text.data() + text.size();
}

// "id parent major:minor root mount-point options [optional fields...] - type source options".
std::optional<MountEntry> parse_line(std::string_view line) {
  const auto fields = split_fields(line);
  // Six fields are the fixed part of a line; having them also makes begin() + 6 below a valid
  // iterator.
  if (fields.size() < 6) {
    return std::nullopt;
  }
  // The number of optional fields varies and can be zero, so the type and source are found from
  // the lone "-". Searching after the fixed fields keeps a mount point or root from being taken
  // for it.
  const auto separator = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
  // The separator, type and source must all be there; a missing separator gives a distance of 0.
  if (std::distance(separator, fields.end()) < 3) {
    return std::nullopt;
  }
  MountEntry entry;
  if (!read_device(fields[2], entry.major, entry.minor)) {
    return std::nullopt;
  }
  // Decoding comes after the split, since a decoded blank would otherwise cut the mount point in
  // two.
  entry.mount_point = decode_octal_escapes(fields[4]);
  entry.file_system = decode_octal_escapes(*(separator + 1));
  entry.source = decode_octal_escapes(*(separator + 2));
  return entry;
}

// A file that is missing or cannot be opened reads as empty text, which callers treat as an empty
// table or an attribute that is not set.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// USB host controllers appear on a device path as "usb1", "usb2"...
bool on_usb_bus(const fs::path& device) {
  return std::any_of(device.begin(), device.end(), [](const fs::path& part) {
    const std::string name = part.string();
    // The length test rules out a bare "usb", for which all_of would hold over no characters.
    // "usb2" passes, "usbmisc" does not.
    return name.size() > 3 && name.starts_with("usb") &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

class SystemVolumes final : public VolumeSystem {
 public:
  std::string mount_table() const override { return read_text("/proc/self/mountinfo"); }

  std::optional<VolumeSpace> space(const std::string& mount_point) const override {
    struct statvfs figures {};
    if (::statvfs(mount_point.c_str(), &figures) != 0) {
      return std::nullopt;
    }
    // Block counts are in units of f_frsize, and widening before the multiplication keeps large
    // volumes from overflowing where the count type is 32 bits. f_bavail leaves out the blocks
    // reserved for privileged users.
    return VolumeSpace{static_cast<uint64_t>(figures.f_blocks) * figures.f_frsize,
                       static_cast<uint64_t>(figures.f_bavail) * figures.f_frsize};
  }

  bool removable(uint32_t major, uint32_t minor, const std::string& source) const override {
    struct stat device {};
    // btrfs and a few others show an anonymous device number; the source names the real one.
    if (major == 0 && source.starts_with("/dev/") && ::stat(source.c_str(), &device) == 0 &&
        S_ISBLK(device.st_mode)) {
      // st_rdev is the device the node stands for; st_dev would be the file system the node itself
      // lies on.
      major = ::major(device.st_rdev);
      minor = ::minor(device.st_rdev);
    }
    // A major still 0 here means no block device was found behind the mount, as with tmpfs or a
    // network share, so sysfs is not consulted.
    return major != 0 && drive_is_removable("/sys", major, minor);
  }
};

// "/mnt/usb/" gives "/", "mnt", "usb": the empty part that a trailing slash produces is dropped,
// so both spellings compare equal.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty()) {
      out.push_back(part.string());
    }
  }
  return out;
}

// Comparing whole components keeps /mnt/usb from matching /mnt/usb2. The size test must come
// first, because equal reads as many elements of path as prefix has.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

fs::path absolute_form(std::string_view path) {
  const fs::path given(path);
  if (given.is_absolute()) {
    return given;
  }
  std::error_code error;
  const fs::path current = fs::current_path(error);
  // If the working directory cannot be read, the path stays relative and matches no absolute mount
  // point.
  return error ? given : current / given;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    auto entry = parse_line(line);
    if (!entry || kPseudoFileSystems.contains(entry->file_system)) {
      continue;
    }
    // Skipped lines never get this far, so a kernel file system listed later on the same mount
    // point does not evict the earlier entry.
    std::erase_if(mounts,
                  [&](const MountEntry& seen) { return seen.mount_point == entry->mount_point; });
    mounts.push_back(std::move(*entry));
  }
  return mounts;
}

bool drive_is_removable(const fs::path& sys_root, uint32_t major, uint32_t minor) {
  std::error_code error;
  // The entry in dev/block is a link; resolving it gives the real device path, whose parent
  // folders show the disk and the bus.
  fs::path device = fs::canonical(
      sys_root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)), error);
  if (error) {
    return false;
  }
  // A partition's folder sits inside its disk's folder, and the removable attribute belongs to the
  // disk.
  if (fs::exists(device / "partition", error)) {
    device = device.parent_path();
  }
  // The attribute's text ends in a newline, hence the prefix test. The bus is checked too because
  // USB disks can report 0.
  return read_text(device / "removable").starts_with("1") || on_usb_bus(device);
}

const VolumeSystem& system_volumes() {
  static const SystemVolumes volumes;
  return volumes;
}

// Narrows the mount table to the mounts above the path, then asks them for figures from the
// deepest up and returns the first that answers.
std::optional<VolumeInfo> find_volume(std::string_view path, const VolumeSystem& volumes) {
  const auto target = components(absolute_form(path));
  std::vector<MountEntry> holding;
  for (auto& mount : parse_mountinfo(volumes.mount_table())) {
    if (starts_with(target, components(mount.mount_point))) {
      holding.push_back(std::move(mount));
    }
  }
  // Deepest mount point first; a mount whose figures cannot be read is passed over for the one
  // beneath it.
  std::stable_sort(holding.begin(), holding.end(), [](const auto& a, const auto& b) {
    // Every candidate is a prefix of the same target, so the component count alone gives the
    // depth: /mnt/usb has 3, / has 1.
    return components(a.mount_point).size() > components(b.mount_point).size();
  });
  for (const auto& mount : holding) {
    if (const auto space = volumes.space(mount.mount_point)) {
      return VolumeInfo{mount.mount_point, mount.file_system, *space,
                        volumes.removable(mount.major, mount.minor, mount.source)};
    }
  }
  // Reached when no mount holds the path or none of those that do could give its figures.
  return std::nullopt;
}

}  // namespace kesto
