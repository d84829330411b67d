/*
 * Exercises the volume lookup in layers: parsing mount table text, judging a drive from a
 * sysfs-like tree built in a temporary folder, then choosing the volume that holds a path. The
 * lookup tests feed a written table and figures through FakeVolumes, so the expected mount point
 * follows from the data in the test. Only the last test reads the machine's real mounts, and it
 * therefore checks relations between values instead of fixed results.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/destinations/destinations.h"
#include "app/destinations/tests/fake_volumes.h"
#include "app/destinations/volumes_internal.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::FakeVolumes;
using testing::TempDir;
using testing::write_file;

TEST(ParseMountinfo, KeepsTheMountsThatCanHoldFiles) {
  // The dropped lines cover separate rules: proc, sysfs and cgroup are kernel file systems, the
  // plain sentence has fewer than six fields, x:1 is not a device number, and the /no-separator
  // line lacks the lone "-".
  const std::string table =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "29 28 0:26 / /dev/shm rw - tmpfs tmpfs rw\n"
      "30 28 8:17 / /media/Mon\\040disque\\134x rw master:3 shared:7 - vfat /dev/sdb1 rw\n"
      "31 28 0:40 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
      "not a mount line\n"
      "32 28 x:1 / /broken rw - ext4 /dev/sdc rw\n"
      "33 28 8:1 / /no-separator rw ext4 /dev/sdd rw\n"
      "34 28 0:50 / / rw - overlay overlay rw,lowerdir=/a\n"
      "35 28 0:51 / /srv\\011tab rw - nfs4 server:/export rw";
  // The overlay on / replaces the earlier ext4 entry and takes the later position, so / comes
  // after /media here. The escapes \040, \134 and \011 come out as a blank, a backslash and a tab.
  const std::vector<MountEntry> expected = {
      {0, 26, "/dev/shm", "tmpfs", "tmpfs"},
      {8, 17, "/media/Mon disque\\x", "vfat", "/dev/sdb1"},
      {0, 50, "/", "overlay", "overlay"},
      {0, 51, "/srv\ttab", "nfs4", "server:/export"},
  };
  EXPECT_EQ(parse_mountinfo(table), expected);
  EXPECT_TRUE(parse_mountinfo("").empty());
}

TEST(DriveIsRemovable, JudgesTheWholeDiskAndItsBus) {
  TempDir sys;
  const fs::path devices = sys / "devices";
  // A partition of a disk that says it is removable, a USB disk that says it is fixed, an
  // internal disk, and a device whose entry has no removable attribute.
  write_file(devices / "pci0/ata1/block/sda/removable", "0\n");
  write_file(devices / "pci0/ata1/block/sda/sda1/partition", "1\n");
  write_file(devices / "pci0/card/block/mmcblk0/removable", "1\n");
  write_file(devices / "pci0/card/block/mmcblk0/mmcblk0p1/partition", "1\n");
  // The attribute reads 0, so only the usb2 component of the device path can make 8:17 removable.
  write_file(devices / "pci0/usb2/2-1/2-1:1.0/host6/block/sdb/removable", "0\n");
  write_file(devices / "pci0/usb2/2-1/2-1:1.0/host6/block/sdb/sdb1/partition", "1\n");
  fs::create_directories(devices / "virtual/block/dm-0");
  fs::create_directories(sys / "dev/block");
  const std::map<std::string, fs::path> links = {
      {"8:0", "pci0/ata1/block/sda"},
      {"8:1", "pci0/ata1/block/sda/sda1"},
      {"179:1", "pci0/card/block/mmcblk0/mmcblk0p1"},
      {"8:17", "pci0/usb2/2-1/2-1:1.0/host6/block/sdb/sdb1"},
      {"253:0", "virtual/block/dm-0"},
  };
  for (const auto& [device, target] : links) {
    // A relative link target is resolved from the link's own folder, dev/block, so ../../devices
    // leads back to the devices tree above.
    fs::create_directory_symlink(fs::path("../../devices") / target, sys / "dev/block" / device);
  }
  struct Case {
    uint32_t major;
    uint32_t minor;
    bool removable;
  };
  // 9:9 has no link under dev/block and stands for an unknown device.
  const Case cases[] = {{8, 0, false}, {8, 1, false},   {179, 1, true},
                        {8, 17, true}, {253, 0, false}, {9, 9, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(drive_is_removable(sys.path(), c.major, c.minor), c.removable)
        << c.major << ":" << c.minor;
  }
}

TEST(FindVolume, ChoosesTheDeepestMountPointComponentByComponent) {
  FakeVolumes volumes;
  volumes.table =
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:17 / /mnt/usb rw - exfat /dev/sdb1 rw\n"
      "3 1 0:40 / /mnt/share rw - cifs //nas/share rw\n"
      "4 1 8:33 / /mnt/gone rw - ext4 /dev/sdc1 rw\n";
  // /mnt/gone is left out, so its figures cannot be read. /mnt/share answers with zeros, which is
  // still an answer: a total of 0 does not make the lookup fall back to /.
  volumes.spaces = {{"/", {1000, 400}}, {"/mnt/usb", {64, 60}}, {"/mnt/share", {0, 0}}};
  volumes.removable_majors = {{8, true}};

  struct Case {
    std::string path;
    std::string mount_point;
  };
  const Case cases[] = {
      {"/mnt/usb", "/mnt/usb"},
      {"/mnt/usb/", "/mnt/usb"},
      {"/mnt/usb/photos/2024", "/mnt/usb"},
      {"/mnt/usb2/photos", "/"},  // a longer name is not a sub-folder
      {"/mnt/gone/x", "/"},       // figures that cannot be read: the mount beneath
      {"/mnt/share/docs", "/mnt/share"},
      {"/home/someone", "/"},
  };
  for (const auto& c : cases) {
    const auto volume = find_volume(c.path, volumes);
    ASSERT_TRUE(volume.has_value()) << c.path;
    EXPECT_EQ(volume->mount_point, c.mount_point) << c.path;
  }
  const auto usb = find_volume("/mnt/usb/a", volumes);
  EXPECT_EQ(usb->file_system, "exfat");
  EXPECT_EQ(usb->space.total_bytes, 64u);
  EXPECT_EQ(usb->space.available_bytes, 60u);
  EXPECT_TRUE(usb->is_removable);
  EXPECT_FALSE(find_volume("/mnt/share", volumes)->is_removable);

  // A relative path is joined to the working directory, which must lie outside /mnt/usb and
  // /mnt/share for / to be the answer.
  const auto relative = find_volume("relative/folder", volumes);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->mount_point, "/");

  // With no root mount in the table, nothing holds /home/someone and the lookup has no fallback.
  volumes.table = "2 1 8:17 / /mnt/usb rw - exfat /dev/sdb1 rw\n";
  EXPECT_EQ(find_volume("/home/someone", volumes), std::nullopt);
  volumes.table = "";
  EXPECT_EQ(find_volume("/mnt/usb", volumes), std::nullopt);
}

TEST(FindVolume, ReadsTheMachinesOwnMounts) {
  TempDir dir;
  const auto volume = find_volume(dir.path().string());
  ASSERT_TRUE(volume.has_value());
  EXPECT_TRUE(dir.path().string().starts_with(volume->mount_point));
  EXPECT_FALSE(volume->file_system.empty());
  EXPECT_GT(volume->space.total_bytes, 0u);
  EXPECT_LE(volume->space.available_bytes, volume->space.total_bytes);
}

}  // namespace
}  // namespace kesto
