// Which volume (mounted file system) a folder lives on, told in a way that survives re-plugging.
//
// A disk that is not plugged in leaves its mount point as a bare, empty folder of the disk above
// it, so a path alone cannot tell the user's disk from the system disk. volume_of() names the
// file system under a folder: its type, and the file system's UUID where one is known (from
// /dev/disk/by-uuid, else the identifier that ext2/3/4, XFS and Btrfs derive from their UUID),
// else the mount's source when it names one (a device, a share), else the device number of a
// disk, else (file systems without a disk, whose numbers change at every mount) the mount point.
// Two identities are the same volume when those agree: the device number alone changes between
// two pluggings of one disk. Everything here reads /proc/self/mountinfo and the metadata of the
// folder and may block on a hung file system; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

struct VolumeId {
  std::string file_system;  // as mountinfo names it: "ext4", "vfat", "fuse.fusefat"
  std::string key;          // "uuid:…", "source:…", "device:major:minor" or "mount:…"
  std::string mount_point;  // where it is mounted now; not part of the identity

  // "file_system key", the stored form; parse() reads it back (nothing for an unreadable text).
  std::string text() const;
  static std::optional<VolumeId> parse(std::string_view text);

  bool same_volume(const VolumeId& other) const {
    return file_system == other.file_system && key == other.key;
  }
};

// The volume holding path, or the deepest existing folder above it when it does not exist yet;
// nothing when not even that can be read.
std::optional<VolumeId> volume_of(const std::filesystem::path& path);

// How the file system under a folder treats names.
struct NameRules {
  // README.TXT and readme.txt are one name: FAT, exFAT, NTFS, HFS+, SMB shares, or an ext4
  // folder with the case-folding attribute.
  bool folds_case = false;
  // Names follow the rules of Windows' file systems (FAT, exFAT, NTFS, SMB shares): none of
  // " * : < > ? \ | or the control characters, no trailing dot or blank.
  bool windows_names = false;
  // The largest file the file system can hold, when it has a limit that files meet: 4 GiB - 1
  // byte on FAT (vfat, msdos, or FAT through fusefat).
  std::optional<uint64_t> largest_file;
};

// The rules of the folder's file system, or of its deepest existing folder; the default (any
// name, case kept) when they cannot be told.
NameRules name_rules(const std::filesystem::path& folder);
// The same for an open folder.
NameRules name_rules(int folder);

// The identifier of the mount that holds path (links followed), or nothing.
std::optional<uint64_t> mount_id_of(const std::filesystem::path& path);
// The same for an open descriptor.
std::optional<uint64_t> mount_id_of(int fd);

}  // namespace kesto
