// The pieces of the volume lookup that its tests reach directly: reading a mount table and
// telling a removable drive from its sysfs entries. Pure functions, or reads of the files named.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kesto {

// One line of a mountinfo table, with the octal escapes (\040 for a blank...) decoded.
struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string mount_point;
  std::string file_system;
  std::string source;

  bool operator==(const MountEntry&) const = default;
};

// The mounts that can hold a backup, in table order, one per mount point: lines that do not read
// and file systems of the kernel's own objects are skipped, and a mount point listed again
// replaces the earlier entry (the later mount is stacked over it).
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether the whole disk behind block device major:minor is removable, read under `sys_root`
// (normally /sys): its "removable" attribute, or a USB bus on its device path. A partition is
// judged by its disk; an unknown device is not removable.
bool drive_is_removable(const std::filesystem::path& sys_root, uint32_t major, uint32_t minor);

}  // namespace kesto
