// Which volume (mounted file system) a folder lives on, told in a way that survives re-plugging.
//
// A disk that is not plugged in leaves its mount point as a bare, empty folder of the disk above
// it, so a path alone cannot tell the user's disk from the system disk. volume_of() names the
// file system under a folder: its type, and the file system's UUID where one is known (from
// /dev/disk/by-uuid, else the identifier that ext2/3/4, XFS and Btrfs derive from their UUID, else
// the UUID or serial number written in the superblock of the disk or image that holds it, read with
// libblkid), else the mount's source when it names one (a device, a share), else the device number
// of a disk, else (file systems without a disk, whose numbers change at every mount) the mount
// point. Two identities are the same volume when those agree: the device number alone changes
// between two pluggings of one disk, and the device node passes from one disk to the next. A
// superblock that cannot be read (a user outside the disk group) leaves the key that follows it.
// Everything here reads /proc (mountinfo, and the drivers of FUSE mounts), the metadata of the
// folder and the superblock of its disk, and may block on a hung file system; safe from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto {

struct VolumeId {
  std::string file_system;  // as mountinfo names it: "ext4", "vfat", "fuse.fusefat"
  std::string key;          // "uuid:…", "source:…", "device:major:minor" or "mount:…"
  std::string mount_point;  // where it is mounted now; not part of the identity
  // What the screens call it: the file system's label, else the last name of its mount point
  // ("" for "/"); two disks may share one, so it is not part of the identity.
  std::string label;
  // The key that identities stored before superblocks were read hold for this volume (its device
  // node, image or mount point), when key now comes from its superblock; empty otherwise. Not
  // stored: the next identity recorded for the volume holds key.
  std::string former_key;

  // "file_system key", the stored form; parse() reads it back (nothing for an unreadable text).
  std::string text() const;
  static std::optional<VolumeId> parse(std::string_view text);

  // The same file system type and key; an identity stored with a volume's former key still
  // matches it (as loosely as that key ever told disks apart).
  bool same_volume(const VolumeId& other) const {
    return file_system == other.file_system &&
           (key == other.key || (!former_key.empty() && former_key == other.key) ||
            (!other.former_key.empty() && key == other.former_key));
  }
};

// The volume holding path, or the deepest existing folder above it when it does not exist yet;
// nothing when not even that can be read.
std::optional<VolumeId> volume_of(const std::filesystem::path& path);

// Where volume is mounted now, possibly elsewhere than when it was recorded (a desktop mounts a
// disk plugged in again at /media/<user>/<LABEL>1 while the old folder is busy): the identity of
// the mount of its root whose key equals volume's, mount_point telling where. Nothing when it is
// not mounted, and for keys that tell where a volume was rather than which it is (a device node
// or number, an image's path, a mount point): another disk may sit there now. Only mounts of
// volume's file system type are identified; that may block on one of them that hangs.
std::optional<VolumeId> find_mounted(const VolumeId& volume);

// Where desktops mount removable disks: a folder one level below these (/media/<disk>), or two
// when the first is a plain folder (/media/<user>/<disk>, /run/media/<user>/<disk>), is a disk's
// mount point.
inline const std::vector<std::filesystem::path> kRemovableMediaRoots{"/media", "/run/media"};

// The mount point that folder (links followed) lies beneath and that waits for a disk which is
// not mounted: the deepest folder at or above folder that fstab lists (swap, "none", "/" and
// relative paths aside) or that is a disk's mount point below removable_roots, and that is not a
// mount point now. Nothing when there is none, or when folder is on a file system mounted at or
// below it. A write to a folder beneath an awaited mount point lands on the disk above, filling
// the system disk in the absent disk's stead. May block on a hung file system, as volume_of().
std::optional<std::filesystem::path> awaited_mount_point(
    const std::filesystem::path& folder, const std::filesystem::path& fstab = "/etc/fstab",
    const std::vector<std::filesystem::path>& removable_roots = kRemovableMediaRoots);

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
