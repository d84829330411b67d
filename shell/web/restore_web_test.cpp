// A user's restore road through the real kesto-backup-web binary: back up a tree, list its restore
// point and files, restore it whole and compare it byte for byte, restore one file again and
// again, verify the point, and find the point unusable once its disk is gone.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/json.h"
#include "app/tests/test_support.h"
#include "shell/web/web_process_test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::EventStream;
using testing::kWebBinary;
using testing::list_tree;
using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::WebProcess;
using testing::write_file;

// Backs up three files through a new server process, then checks how they come back and when a
// restore is refused. SetUp leaves one finished run, whose id restore() puts into each request;
// call() carries the commands, while the event stream, opened before the job exists, collects what
// the server announces meanwhile. The first test covers an undisturbed restore and its
// verification. The second changes the target and then the backup folder, so its steps depend on
// the order they stand in.
class RestoreThroughTheWebShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kWebBinary)) << kWebBinary;
    fs::create_directories(home);
    write_file(source / "a.txt", "hello");
    // With the 5 and 7 bytes of the other two files this makes 200,012, the total the last
    // progress event must report.
    write_file(source / "sub" / "photo.jpg", random_bytes(200'000, 3));
    write_file(source / "sub" / "deeper" / "notes.md", "# notes");
    back_end_ = std::make_unique<WebProcess>(home, std::vector<std::string>{"--token", "t"});
    ASSERT_NE(back_end_->port(), 0) << back_end_->ready_line() << back_end_->error_output();
    // Opened before any job or run, and waited for, so that no event of theirs is sent before the
    // stream listens.
    stream_ =
        std::make_unique<EventStream>(back_end_->port(), "/ipc/events?token=" + back_end_->token());
    ASSERT_TRUE(stream_->wait_for_text(": connecté"));

    const auto job = call("create_backup_job", {{"payload",
                                                 {{"name", "Documents"},
                                                  {"source_path", source.string()},
                                                  {"destination_path", copies.string()},
                                                  {"backup_type", "full"}}}});
    ASSERT_EQ(job.status, 200) << job.body;
    job_id = job.body["id"].get<int64_t>();
    const auto run = call("run_backup", {{"jobId", job_id}});
    ASSERT_EQ(run.status, 200) << run.body;
    run_id = run.body["id"].get<int64_t>();
  }
  // Left to the destructors, the stream would go first, as members are destroyed in reverse order;
  // this ends the back end before it.
  void TearDown() override {
    back_end_.reset();
    stream_.reset();
  }

  WebProcess::Reply call(const std::string& command, const Json& arguments = Json::object()) {
    return back_end_->call_json(command, arguments);
  }
  // options is a copy, so a caller can use the same Json for several restores; run_id and
  // target_path replace any value given for them.
  WebProcess::Reply restore(const fs::path& target, Json options = Json::object()) {
    options["run_id"] = run_id;
    options["target_path"] = target.string();
    return call("restore_files", {{"payload", options}});
  }
  EventStream& stream() { return *stream_; }

  TempDir scratch;
  fs::path home = scratch / "home";
  fs::path source = scratch / "source";
  fs::path copies = scratch / "copies";
  int64_t job_id = 0;
  int64_t run_id = 0;

 private:
  std::unique_ptr<WebProcess> back_end_;
  std::unique_ptr<EventStream> stream_;
};

TEST_F(RestoreThroughTheWebShell, AWholeRestoreComesBackByteForByte) {
  const auto points = call("list_restore_points");
  ASSERT_EQ(points.status, 200) << points.body;
  ASSERT_EQ(points.body.size(), 1u);
  EXPECT_EQ(points.body[0]["run_id"], run_id);
  EXPECT_EQ(points.body[0]["file_count"], 3);
  EXPECT_EQ(points.body[0]["destination_available"], true);
  // The capitals must still match sub/, which leaves out a.txt and keeps two of the three files.
  const auto files = call("list_restore_files", {{"runId", run_id}, {"search", "SUB/"}});
  ASSERT_EQ(files.body.size(), 2u) << files.body;
  EXPECT_EQ(files.body[0]["file_path"], "sub/deeper/notes.md");
  EXPECT_EQ(files.body[0]["available"], true);

  const fs::path target = scratch / "restored";
  const auto reply = restore(target);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["status"], "success");
  EXPECT_EQ(reply.body["files_restored"], 3);
  EXPECT_EQ(reply.body["files_failed"], 0);
  EXPECT_EQ(list_tree(target), list_tree(source));
  for (const auto& entry : list_tree(source)) {
    // list_tree marks folders with a trailing slash; only files have bytes to compare.
    if (!entry.ends_with("/")) {
      EXPECT_EQ(read_file(target / entry), read_file(source / entry)) << entry;
    }
  }

  // Events arrive on their own connection, so the restore's answer does not mean they are in. The
  // closing notification is awaited before the progress events are counted.
  ASSERT_TRUE(stream().wait_for_event([](const auto& event) {
    return event.name == "shell-notification" && event.payload["title"] == "Restauration terminée";
  }));
  std::vector<Json> progress;
  for (const auto& event : stream().events()) {
    if (event.name == "restore-progress") {
      progress.push_back(event.payload);
    }
  }
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress.back().dump(), Json({{"restore_id", reply.body["restore_id"]},
                                          {"files_restored", 3},
                                          {"files_skipped", 0},
                                          {"files_missing", 0},
                                          {"files_corrupted", 0},
                                          {"bytes_restored", 200'012},
                                          {"files_requested", 3}})
                                        .dump());
  // The history must hold the very record that the restore answered with.
  EXPECT_EQ(call("list_restore_runs").body, Json::array({reply.body}));

  const auto verified = call("verify_restore_point", {{"runId", run_id}});
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.body["intact"], 3);
  const Json logs = call("recent_logs", {{"query", {{"limit", 1}}}}).body;
  EXPECT_EQ(logs[0]["level"], "success");
  EXPECT_EQ(logs[0]["message"],
            "Vérification : 3 intact(s), 0 manquant(s), 0 altéré(s) sur 3 fichier(s).");
}

TEST_F(RestoreThroughTheWebShell, ConflictRulesAlteredCopiesAndRefusedTargets) {
  const fs::path target = scratch / "restored";
  const Json one = {{"file_paths", {"a.txt"}}};
  // No conflict rule is given, so existing files are kept and new names are found: a.txt, then a
  // (restauré).txt, then a (restauré 2).txt. The expected list has the last one first because a
  // space sorts before a closing bracket.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(restore(target, one).body["files_restored"], 1);
  }
  EXPECT_EQ(list_tree(target),
            (std::vector<std::string>{"a (restauré 2).txt", "a (restauré).txt", "a.txt"}));
  // Other bytes than the backup's, so the next checks can tell a file left alone by skip from one
  // replaced by overwrite.
  write_file(target / "a.txt", "mine");
  EXPECT_EQ(
      restore(target, {{"file_paths", {"a.txt"}}, {"conflict", "skip"}}).body["files_skipped"], 1);
  EXPECT_EQ(read_file(target / "a.txt"), "mine");
  EXPECT_EQ(restore(target, {{"file_paths", {"a.txt"}}, {"conflict", "overwrite"}})
                .body["files_restored"],
            1);
  EXPECT_EQ(read_file(target / "a.txt"), "hello");

  // Damaged on its medium: other bytes, the same size and time.
  const auto modified = fs::last_write_time(copies / "a.txt");
  write_file(copies / "a.txt", "HELLO");
  // Writing changed the time, so it is put back afterwards; with size and time equal, only the
  // content can give the damage away.
  fs::last_write_time(copies / "a.txt", modified);
  const auto checked = restore(scratch / "checked");
  EXPECT_EQ(checked.body["files_corrupted"], 1);
  EXPECT_EQ(checked.body["files_restored"], 2);
  EXPECT_FALSE(fs::exists(scratch / "checked" / "a.txt"));

  const auto inside = restore(copies / "sub" / "restored");
  EXPECT_EQ(inside.status, 400);
  EXPECT_EQ(inside.body,
            (Json{{"code", "invalid_input"},
                  {"message", "Choisissez un dossier situé en dehors du support de sauvegarde."}}));

  // Renaming makes the path vanish the way an unplugged disk would. The point stays listed, marked
  // unavailable, while restore and verification answer 400.
  fs::rename(copies, scratch / "unplugged");
  EXPECT_EQ(call("list_restore_points").body[0]["destination_available"], false);
  const auto gone = restore(scratch / "later");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body["code"], "destination_unavailable");
  const auto unverified = call("verify_restore_point", {{"runId", run_id}});
  EXPECT_EQ(unverified.status, 400);
  EXPECT_EQ(unverified.body["message"], "Le support de sauvegarde n'est pas accessible.");
}

}  // namespace
}  // namespace kesto
