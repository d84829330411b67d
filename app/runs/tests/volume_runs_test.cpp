// Runs, the dashboard and the destinations with disks that come and go, on real mounts: an
// unplugged destination or source, a mass deletion waiting for the user's word, and a share that
// stops answering.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "app/destinations/destinations.h"
#include "app/runs/runs_store_internal.h"
#include "app/runs/tests/backup_fixture.h"
#include "core/tests/mounts_fixture.h"

namespace kesto::testing {
namespace {

#define SKIP_WITHOUT(disk) \
  if (!(disk))             \
  GTEST_SKIP() << "no loop-mounted ext4 disk here (needs root and a loop device)"

Json attention_states(TestApp& app) {
  Json states = Json::array();
  const Json overview = app.answer("dashboard_overview");
  for (const Json& item : overview["attention"]) {
    states.push_back(item["state"]);
  }
  return states;
}

TEST(VolumeRuns, AnUnpluggedDestinationFailsTheRunAndEveryScreenSaysSo) {
  BackupFixture f;
  auto usb = LoopDisk::make(f.dir / "usb.img", f.dir / "usb");
  SKIP_WITHOUT(usb);
  write_file(f.source / "a.txt", "a");
  const int64_t job = f.create_job("Portable", "incremental", nullptr, {}, f.dir / "usb/backup");
  f.app.answer("create_destination",
               {{"payload", {{"name", "Disque USB"}, {"path", (f.dir / "usb").string()}}}});
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM job_volumes"), 2);
  f.app.answer("list_destinations");
  const Json seen = query_value(f.app.db(), "SELECT last_seen_at FROM destinations");

  usb->unplug();
  const auto outcome = f.run(job);
  EXPECT_EQ(outcome.body["code"], "volume_changed");
  EXPECT_EQ(outcome.body["message"].get<std::string>().rfind(
                "Le disque de destination n'est pas branché", 0),
            0u)
      << outcome.body;
  EXPECT_EQ(query_value(f.app.db(), "SELECT status FROM backup_runs WHERE id = 2"), "failed");
  EXPECT_TRUE(list_tree(f.dir / "usb").empty());
  EXPECT_EQ(attention_states(f.app), Json::array({"unavailable"}));
  const Json listed = f.app.answer("list_destinations")[0];
  EXPECT_FALSE(listed["status"]["exists"]);
  EXPECT_TRUE(listed["status"]["volume"].is_null());
  EXPECT_EQ(listed["job_count"], 1);
  EXPECT_EQ(query_value(f.app.db(), "SELECT last_seen_at FROM destinations"), seen);
  const Json storage = f.app.answer("storage_overview");
  EXPECT_EQ(storage["destinations_offline"], 1);  // the disk; the job's folder is on it
  EXPECT_EQ(storage["total_bytes"], 0);

  ASSERT_TRUE(usb->plug());
  EXPECT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  EXPECT_EQ(attention_states(f.app), Json::array());
}

TEST(VolumeRuns, RunsOfAnUnpluggedSourceNeverPushTheRestorePointOut) {
  AppSettings settings;
  settings.catalog_retention_runs = 2;
  settings.run_history_limit = 10;
  BackupFixture f(settings);
  auto usb = LoopDisk::make(f.dir / "usb.img", f.dir / "usb");
  SKIP_WITHOUT(usb);
  write_file(f.dir / "usb/photos/a.jpg", "a");
  write_file(f.dir / "usb/photos/b.jpg", "b");
  const int64_t job = f.create_job("Photos", "incremental", nullptr, f.dir / "usb");
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");

  usb->unplug();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.run(job).body["code"], "volume_changed");
  }
  // The dashboard names the disk that is missing: the source's.
  const Json overview = f.app.answer("dashboard_overview");
  ASSERT_EQ(overview["attention"].size(), 1u);
  EXPECT_EQ(overview["attention"][0]["state"], "unavailable");
  EXPECT_EQ(overview["attention"][0]["message"], "En attente du disque « usb »");
  // Without the recorded volume, the empty source stops the run all the same.
  exec_sql(f.app.db(), "DELETE FROM job_volumes");
  EXPECT_EQ(f.run(job).body["code"], "source_unexpectedly_empty");
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM file_catalog WHERE run_id = 1"), 2);

  // Empty successful runs (left by an older version) never push the newest restore point out.
  exec_sql(f.app.db(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
           "INSERT INTO backup_runs (job_id, status, started_at) SELECT 1, 'success', 'x' FROM n");
  runs_store::apply_retention(f.app.db(), job, 2, 10);
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM file_catalog WHERE run_id = 1"), 2);
}

TEST(VolumeRuns, AMassDeletionWaitsForAManualRunThatConfirmsItsCount) {
  BackupFixture f;
  for (int i = 0; i < 25; ++i) {
    write_file(f.source / ("photo" + std::to_string(i) + ".jpg"), std::to_string(i));
  }
  write_file(f.destination / "Photos2019/beach.jpg", "the user's own");
  const int64_t job = f.create_job("Miroir", "mirror");
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  EXPECT_EQ(f.logs().back()[3],
            "1 fichier(s) de la destination laissé(s) en place : cette tâche ne les a jamais "
            "sauvegardés.");
  fs::rename(f.source, f.dir / "renamed");
  write_file(f.source / "new.txt", "n");

  const auto stopped = f.run(job);
  EXPECT_EQ(stopped.body["code"], "mass_deletion");
  EXPECT_NE(stopped.body["message"].get<std::string>().find("supprimerait 25 fichier(s)"),
            std::string::npos);
  EXPECT_EQ(f.app.call("run_backup", {{"jobId", job}, {"confirmDeletions", 24}}).body["code"],
            "mass_deletion");
  const auto scheduled = start_run(f.app.state(), job, TriggerSource::schedule, 25);
  ASSERT_FALSE(scheduled);
  EXPECT_EQ(scheduled.error().code, "mass_deletion");
  EXPECT_EQ(list_tree(f.destination).size(), 28u);  // 25 photos, new.txt, the user's folder

  const Json confirmed = f.app.answer("run_backup", {{"jobId", job}, {"confirmDeletions", 25}});
  EXPECT_EQ(confirmed["summary"]["files_deleted"], 25);
  EXPECT_TRUE(fs::exists(f.destination / "Photos2019/beach.jpg"));
}

TEST(HungShare, EveryCommandKeepsAnsweringWhileAShareIsPaused) {
  BackupFixture f;
  auto fat = FatDisk::make(f.dir / "fat.img", f.dir / "fat");
  if (!fat) {
    GTEST_SKIP() << "no FUSE FAT disk here (needs /dev/fuse and fusefat)";
  }
  write_file(f.source / "a.txt", "a");
  f.create_job("Partage", "full", nullptr, {}, f.dir / "fat/backup");
  f.app.answer("create_destination",
               {{"payload", {{"name", "Partage"}, {"path", (f.dir / "fat").string()}}}});
  fat->pause();

  std::vector<std::future<CommandOutcome>> calls;
  for (int i = 0; i < 4; ++i) {
    for (const char* name : {"dashboard_overview", "list_destinations"}) {
      calls.push_back(std::async(std::launch::async, [&f, name] { return f.app.call(name); }));
    }
    calls.push_back(std::async(std::launch::async, [&f] {
      return f.app.call("inspect_destination_path", {{"path", (f.dir / "fat").string()}});
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(f.app.call("app_info").kind, CommandOutcome::Kind::answer);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));

  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  const Json inspected = calls[2].get().body;
  EXPECT_FALSE(inspected["exists"]);
  EXPECT_NE(inspected["problem"].get<std::string>().find("indisponible"), std::string::npos);
  EXPECT_EQ(attention_states(f.app), Json::array({"unavailable"}));
  fat->resume();
}

// A disk too small for the backup: the log warns of the missing space before the disk is full, the
// run fails saying how much was left, and the next run on a larger disk goes on.
TEST(VolumeRuns, AFullDiskIsForeseenAndToldWithWhatWasLeft) {
  BackupFixture f;
  auto usb = LoopDisk::make(f.dir / "usb.img", f.dir / "usb");
  SKIP_WITHOUT(usb);
  const std::string block(1 << 20, 'k');
  for (int i = 0; i < 30; ++i) {
    write_file(f.source / ("photo-" + std::to_string(i) + ".raw"), block + std::to_string(i));
  }
  const int64_t job = f.create_job("Portable", "full", nullptr, {}, f.dir / "usb/backup");
  const auto outcome = f.run(job);
  EXPECT_EQ(outcome.body["code"], "io");
  const std::string message = outcome.body["message"];
  EXPECT_NE(message.find("Il restait environ "), std::string::npos) << message;
  const auto warned = [&] {
    for (const Json& line : f.logs()) {
      if (line[3].get<std::string>().starts_with("Espace libre insuffisant")) {
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 50 && !warned(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(warned()) << f.logs();
}

// A first backup stopped by a full disk resumes: the next run copies only what the first did not
// place, and its restore point holds everything.
TEST(VolumeRuns, ABackupStoppedByAFullDiskResumesWhereItStopped) {
  BackupFixture f;
  auto usb = LoopDisk::make(f.dir / "usb.img", f.dir / "usb");
  SKIP_WITHOUT(usb);
  const std::string block(1 << 20, 'k');
  for (int i = 0; i < 20; ++i) {
    write_file(f.source / ("photo-" + std::to_string(i) + ".raw"), block + std::to_string(i));
  }
  const int64_t job = f.create_job("Portable", "full", nullptr, {}, f.dir / "usb/backup");
  ASSERT_EQ(f.run(job).body["code"], "io");
  const Json placed = query_rows(f.app.db(), "SELECT file_path FROM file_catalog WHERE run_id = 1");
  ASSERT_GT(placed.size(), 2u);
  EXPECT_EQ(f.app.answer("list_restore_points", {{"jobId", job}}), Json::array());

  // Room is made: three placed files go from the source and the disk, and one file is left that
  // the first run did not place.
  std::set<std::string> kept;
  for (const Json& row : placed) {
    kept.insert(row[0].get<std::string>());
  }
  int others = 0;
  int dropped = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "photo-" + std::to_string(i) + ".raw";
    if (kept.contains(name) ? ++dropped <= 3 : ++others > 1) {
      fs::remove(f.source / name);
      fs::remove(f.dir / "usb/backup" / name);
    }
  }
  const Json resumed = f.app.answer("run_backup", {{"jobId", job}});
  ASSERT_EQ(resumed["status"], "success");
  EXPECT_EQ(resumed["summary"]["files_copied"], 1);
  EXPECT_EQ(resumed["summary"]["files_skipped"], static_cast<int64_t>(placed.size()) - 3);
  const Json report = f.app.answer("verify_restore_point", {{"runId", resumed["id"]}});
  EXPECT_EQ(report["intact"], placed.size() - 2) << report;
  EXPECT_EQ(report["missing"], 0) << report;
}

// A folder whose disk is gone says so, neither "introuvable" nor "en lecture seule".
TEST(InspectPath, AFolderOnADiskThatVanishedIsSaidDisconnected) {
  BackupFixture f;
  auto fat = FatDisk::make(f.dir / "fat.img", f.dir / "fat");
  if (!fat) {
    GTEST_SKIP() << "no FUSE FAT disk here (needs /dev/fuse and fusefat)";
  }
  fs::create_directories(f.dir / "fat/backup");
  fat->vanish();
  const PathInspection inspection = inspect_path((f.dir / "fat/backup").string());
  EXPECT_FALSE(inspection.writable);  // its attributes may still come from the kernel's cache
  EXPECT_EQ(inspection.problem,
            "Dossier indisponible : le disque ou le partage réseau a été déconnecté.");
}

}  // namespace
}  // namespace kesto::testing
