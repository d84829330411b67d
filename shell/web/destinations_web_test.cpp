// Destinations and the dashboard through the real kesto-backup-web binary: a folder checked as it
// is typed, registered, written to by a job that runs once, and how the dashboard sees it all.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/json.h"
#include "shell/web/web_process_test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::kWebBinary;
using testing::TempDir;
using testing::WebProcess;
using testing::write_file;

// Starts the back end on a new home folder and takes one destination through its life by commands
// over HTTP. The steps build on each other: the folder is inspected, then registered, then named
// by a job, and the job runs before the figures are read. The dashboard is read before and after
// that run, so the same fields show the change the run makes.
TEST(DestinationsThroughTheWebShell, RegisterRunAndReadTheDashboard) {
  ASSERT_TRUE(fs::exists(kWebBinary)) << kWebBinary;
  TempDir scratch;
  const fs::path copies = scratch / "disque";
  fs::create_directories(scratch / "home");
  fs::create_directories(copies);
  // The figures read after the run come from this one file: five bytes, so stored_bytes and
  // bytes_copied_7d are 5 and files_copied is 1.
  write_file(scratch / "source" / "a.txt", "hello");
  WebProcess back_end(scratch / "home", {"--token", "t"});
  ASSERT_NE(back_end.port(), 0) << back_end.ready_line() << back_end.error_output();

  const auto blank = back_end.call_json("inspect_destination_path", {{"path", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, (Json{{"code", "invalid_input"}, {"message", "Chemin vide."}}));
  // The space typed after the path must not count, since only the folder without it was created.
  const auto inspected =
      back_end.call_json("inspect_destination_path", {{"path", copies.string() + " "}});
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  EXPECT_EQ(inspected.body["writable"], true);
  EXPECT_GT(inspected.body["volume"]["total_bytes"].get<uint64_t>(), 0u);
  // Finding out whether the folder is writable must leave nothing behind in it.
  EXPECT_TRUE(fs::is_empty(copies));

  const Json payload = {{"name", "Disque"}, {"path", copies.string()}, {"kind", "external"}};
  const auto created = back_end.call_json("create_destination", {{"payload", payload}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body["kind"], "external");
  const auto again = back_end.call_json("create_destination", {{"payload", payload}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["message"], "Ce dossier est déjà enregistré sous le nom « Disque ».");

  // The job names its target by path, not by the destination's id; the back end has to tie the two
  // together for job_count to reach 1.
  const auto job =
      back_end.call_json("create_backup_job", {{"payload",
                                                {{"name", "Photos"},
                                                 {"source_path", (scratch / "source").string()},
                                                 {"destination_path", copies.string()},
                                                 {"backup_type", "full"}}}});
  ASSERT_EQ(job.status, 200) << job.body;
  Json dashboard = back_end.call_json("dashboard_overview").body;
  ASSERT_EQ(dashboard["attention"].size(), 1u) << dashboard;
  EXPECT_EQ(dashboard["attention"][0]["state"], "never_run");
  EXPECT_EQ(dashboard["storage"]["destinations_online"], 1);  // the job writes into the disk

  // The reads below follow at once, so the run has to be recorded by the time this command
  // answers.
  ASSERT_EQ(back_end.call_json("run_backup", {{"jobId", job.body["id"]}}).status, 200);
  const Json listed = back_end.call_json("list_destinations").body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["job_count"], 1);
  EXPECT_EQ(listed[0]["stored_bytes"], 5);
  EXPECT_NE(listed[0]["last_backup_at"], nullptr);
  const auto refused =
      back_end.call_json("delete_destination", {{"destinationId", created.body["id"]}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["message"],
            "1 tâche(s) sauvegardent encore vers cette destination. Modifiez-les d'abord.");

  dashboard = back_end.call_json("dashboard_overview").body;
  EXPECT_EQ(dashboard["attention"], Json::array());
  EXPECT_EQ(dashboard["runs_7d"], 1);
  EXPECT_EQ(dashboard["bytes_copied_7d"], 5);
  // With days at 1 the series holds two entries, and the run just made is expected in the second.
  const Json series = back_end.call_json("activity_series", {{"days", 1}}).body;
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[1]["runs"], 1);
  EXPECT_EQ(series[1]["files_copied"], 1);
}

}  // namespace
}  // namespace kesto
