// Disks as laptop users plug them: a first run while the disk is away, a scheduled job that waits
// for its disk instead of failing at every pass, and a disk that comes back at another mount point.
// On real loop-mounted ext4 disks; each test skips where the machine refuses them.
#include <gtest/gtest.h>

#include <chrono>

#include "app/runs/tests/backup_fixture.h"
#include "app/scheduler/scheduler.h"
#include "core/tests/mounts_fixture.h"

namespace kesto::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

#define SKIP_WITHOUT(disk) \
  if (!(disk))             \
  GTEST_SKIP() << "no loop-mounted ext4 disk here (needs root and a loop device)"

// A folder of /media for the length of a test, as desktops make /media/<user>.
class MediaFolder {
 public:
  MediaFolder() : path_(fs::path("/media") / ("kesto-test-" + std::to_string(::getpid()))) {
    std::error_code error;
    fs::create_directories(path_, error);
    made_ = !error;
  }
  ~MediaFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  MediaFolder(const MediaFolder&) = delete;
  MediaFolder& operator=(const MediaFolder&) = delete;
  bool made() const { return made_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
  bool made_ = false;
};

Json attention(TestApp& app) {
  return app.answer("dashboard_overview")["attention"];
}

int64_t count(TestApp& app, const std::string& sql) {
  return query_value(app.db(), sql).get<int64_t>();
}

// A first run while the disk is away must know the disk it expects: the bare mount point of a
// removable disk is refused, never filled, and a job beneath a registered destination expects
// that destination's disk from its very first run.
TEST(DiskAway, AFirstRunNeverFillsTheBareMountPoint) {
  BackupFixture f;
  MediaFolder media;
  if (!media.made()) {
    GTEST_SKIP() << "/media cannot be written here";
  }
  write_file(f.source / "a.txt", "a");
  const fs::path mount_point = media / "USB";
  fs::create_directories(mount_point);
  const int64_t job = f.create_job("Portable", "full", nullptr, {}, mount_point / "backup");
  const auto refused = f.run(job);
  EXPECT_EQ(refused.body["code"], "volume_changed");
  EXPECT_EQ(refused.body["message"],
            "Le disque « USB » n'est pas branché : " + mount_point.string() +
                " n'est qu'un point de montage vide. Rien n'a été copié : branchez le disque "
                "puis relancez.");
  EXPECT_TRUE(fs::is_empty(mount_point));
  EXPECT_EQ(attention(f.app)[0]["message"], "En attente du disque « USB »");

  auto usb = LoopDisk::make(f.dir / "usb.img", mount_point);
  SKIP_WITHOUT(usb);
  EXPECT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  EXPECT_TRUE(fs::exists(mount_point / "backup/a.txt"));

  // A destination registered while its disk was there: a new job beneath it expects that disk.
  f.app.answer("create_destination",
               {{"payload", {{"name", "Clé USB"}, {"path", mount_point.string()}}}});
  f.app.answer("list_destinations");
  usb->unplug();
  const int64_t second = f.create_job("Second", "full", nullptr, {}, mount_point / "second");
  EXPECT_EQ(f.run(second).body["code"], "volume_changed");
  EXPECT_TRUE(fs::is_empty(mount_point));
}

// An hourly job whose disk is away makes no run at each pass: it waits, told once in the log and
// on the dashboard, and runs at the first pass after the disk is back.
TEST(DiskAway, AScheduledJobWaitsForItsDiskWithoutFailing) {
  BackupFixture f;
  auto usb = LoopDisk::make(f.dir / "usb.img", f.dir / "usb");
  SKIP_WITHOUT(usb);
  write_file(f.source / "a.txt", "a");
  const int64_t job =
      f.create_job("Portable", "incremental", {{"frequency", "hourly"}, {"hour", 0}, {"minute", 0}},
                   {}, f.dir / "usb/backup");
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");

  usb->unplug();
  const Instant later = now_utc() + hours(2);
  for (int pass = 0; pass < 30; ++pass) {
    run_due_jobs(f.app.state(), later + minutes(pass));
  }
  EXPECT_EQ(count(f.app, "SELECT COUNT(*) FROM backup_runs"), 1);
  EXPECT_EQ(count(f.app, "SELECT COUNT(*) FROM backup_logs WHERE message LIKE 'En attente%'"), 1);
  const Json items = attention(f.app);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["state"], "unavailable");
  EXPECT_EQ(items[0]["message"], "En attente du disque « usb »");

  ASSERT_TRUE(usb->plug());
  run_due_jobs(f.app.state(), later + minutes(31));
  EXPECT_EQ(query_value(f.app.db(), "SELECT status FROM backup_runs WHERE id = 2"), "success");
  EXPECT_EQ(count(f.app,
                  "SELECT COUNT(*) FROM backup_logs WHERE message LIKE "
                  "'Le disque « usb » est de retour%'"),
            1);
  EXPECT_EQ(attention(f.app), Json::array());
}

// Plugged back at another mount point, the disk is followed: the job, its restore points and its
// checks use the new place, and a different disk at the old place is never taken for it.
TEST(DiskMoves, TheJobFollowsItsDiskAndNeverAnother) {
  BackupFixture f;
  auto usb = LoopDisk::make(f.dir / "usb.img", f.dir / "usb");
  SKIP_WITHOUT(usb);
  write_file(f.source / "a.txt", "a");
  const int64_t job = f.create_job("Portable", "incremental", nullptr, {}, f.dir / "usb/backup");
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");

  // Unplugged, then mounted at usb1 while another disk takes the old mount point.
  usb->unplug();
  auto other = LoopDisk::make(f.dir / "other.img", f.dir / "usb");
  SKIP_WITHOUT(other);
  const fs::path moved = f.dir / "usb1";
  fs::create_directories(moved);
  ASSERT_TRUE(
      quietly("mount -o loop '" + (f.dir / "usb.img").string() + "' '" + moved.string() + "'"));
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{moved};

  const Json items = attention(f.app);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["state"], "disk_moved");
  EXPECT_EQ(items[0]["message"], "Le disque « usb » est maintenant monté sur " + moved.string());
  EXPECT_EQ(f.app.answer("get_backup_job", {{"jobId", job}})["destination_path"],
            (moved / "backup").string());
  const Json points = f.app.answer("list_restore_points", {{"jobId", job}});
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["destination_available"], true);

  write_file(f.source / "b.txt", "b");
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  EXPECT_TRUE(fs::exists(moved / "backup/b.txt"));
  EXPECT_FALSE(fs::exists(f.dir / "usb/backup"));  // nothing on the other disk
  EXPECT_EQ(attention(f.app), Json::array());

  // Its disk gone again, the other disk at the old place is not taken for it.
  ::umount2(moved.c_str(), 0);
  EXPECT_EQ(f.run(job).body["code"], "volume_changed");
  EXPECT_FALSE(fs::exists(f.dir / "usb/backup"));
}

}  // namespace
}  // namespace kesto::testing
