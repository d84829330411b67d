// Folder watching through the real kesto-backup-web binary: changes reach the event stream and the
// log, a run clears what came before it, an overflowed queue is not taken for "up to date", and
// watches come back after a restart.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/json.h"
#include "app/tests/test_support.h"
#include "app/watch/watch_test_support.h"
#include "core/timestamp.h"
#include "shell/web/web_process_test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::EventStream;
using testing::eventually;
using testing::kWebBinary;
using testing::ScopedInotifyQueueLimit;
using testing::TempDir;
using testing::WebProcess;
using testing::write_file;

// Expected answer of watch_status. needs_backup follows from the other two: running with 1 pending
// gives true, running with 0 gives false, and a stopped watch gives false. incomplete is fixed at
// false, so the overflow test reads single fields instead.
Json status_json(int64_t job, bool running, uint64_t pending) {
  return {{"job_id", job},
          {"running", running},
          {"needs_backup", running && pending > 0},
          {"pending_files", pending},
          {"incomplete", false},
          {"incomplete_reason", nullptr}};
}

// launch() and stop() are separate from SetUp and TearDown so that a test can restart the back end
// in the same home folder and find its jobs again.
class WatchThroughTheWebShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kWebBinary)) << kWebBinary;
    fs::create_directories(home);
    fs::create_directories(source);
    launch();
  }
  void TearDown() override {
    back_end_.reset();  // ends the event stream too
    stream_.reset();
  }

  void launch() {
    back_end_ = std::make_unique<WebProcess>(home, std::vector<std::string>{"--token", "t"});
    ASSERT_NE(back_end_->port(), 0) << back_end_->ready_line() << back_end_->error_output();
    // A new stream for each process. After a restart, events() therefore holds nothing from before
    // it.
    stream_ = std::make_unique<EventStream>(back_end_->port(), "/ipc/events?token=t");
    ASSERT_TRUE(stream_->wait_for_text(": connecté"));
  }
  void stop() {
    back_end_.reset();
    stream_.reset();
  }

  // The copies go beside the source, not inside it: otherwise a run would change the very folder
  // being watched. The name becomes part of a folder name, so it must be valid as one.
  int64_t create_job(const std::string& name, const fs::path& from) {
    const auto reply = back_end().call_json(
        "create_backup_job", {{"payload",
                               {{"name", name},
                                {"source_path", from.string()},
                                {"destination_path", (scratch / ("copies-" + name)).string()},
                                {"backup_type", "incremental"}}}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body.value("id", int64_t{0});
  }

  // For commands that take just a job id. A status other than 200 is recorded along with the
  // command's name, and the body is returned all the same, so a polling loop can go on.
  Json call(const std::string& command, int64_t job) {
    const auto reply = back_end().call_json(command, {{"jobId", job}});
    EXPECT_EQ(reply.status, 200) << command << " " << reply.body;
    return reply.body;
  }

  // Payloads in order of arrival, so back() is the latest state. Check that the list is not empty
  // before using it.
  std::vector<Json> watch_events(int64_t job) const {
    std::vector<Json> out;
    for (const auto& event : stream_->events()) {
      if (event.name == "watch-changed" && event.payload["job_id"] == job) {
        out.push_back(event.payload);
      }
    }
    return out;
  }

  // Whether the backup log holds a line with this level, job and message.
  bool logged(std::string_view level, int64_t job, const std::string& message) const {
    // Fetches the log anew on each call, so it can be polled with eventually(). The message must
    // match in full, not in part.
    for (const auto& entry : back_end().call_json("recent_logs").body) {
      if (entry["level"] == level && entry["job_id"] == job && entry["message"] == message) {
        return true;
      }
    }
    return false;
  }

  // Full path as text, the form in which events list changed files.
  std::string path(const std::string& relative) const { return (source / relative).string(); }

  const WebProcess& back_end() const { return *back_end_; }
  EventStream& stream() { return *stream_; }

  TempDir scratch;
  fs::path home = scratch / "home";
  fs::path source = scratch / "source";

 private:
  std::unique_ptr<WebProcess> back_end_;
  std::unique_ptr<EventStream> stream_;
};

// Follows one watched folder through three stages: a burst of new files reported once, a new
// folder with files in it, and a successful run that brings the count back to 0.
TEST_F(WatchThroughTheWebShell, ChangesReachTheScreensAndASuccessfulRunClearsThem) {
  const int64_t job = create_job("Docs", source);
  EXPECT_EQ(call("start_watch_job", job), status_json(job, true, 0));

  // Written as b, c, a on purpose: the event is expected to list the paths sorted. The fourth file
  // matches the default filter and must not be counted, so 3 are pending.
  write_file(source / "b.txt", "b");
  write_file(source / "c.txt", "c");
  write_file(source / "a.txt", "a");
  write_file(source / "~$brouillon.docx", "excluded by the default filter");
  ASSERT_TRUE(stream().wait_for_event(
      [](const EventStream::Event& event) { return event.name == "watch-changed"; }));
  // Leaves time for a second event to arrive. Without this pause, the check for exactly one could
  // pass before a stray event had come in.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  const std::string summary = "3 fichier(s) concerné(s) : 3 ajouté(s)";
  ASSERT_EQ(watch_events(job).size(), 1u);
  EXPECT_EQ(watch_events(job)[0].dump(),
            Json({{"job_id", job},
                  {"pending_files", 3},
                  {"paths", {path("a.txt"), path("b.txt"), path("c.txt")}},
                  {"summary", summary}})
                .dump());
  // The same summary is also the newest log line. Its run_id is null because it belongs to the job
  // and not to a run.
  const Json logs = back_end().call_json("recent_logs").body;
  EXPECT_EQ((Json{logs[0]["job_id"], logs[0]["run_id"], logs[0]["level"], logs[0]["message"]}),
            (Json{job, nullptr, "info", summary}));
  // One line for the whole burst, not one per file.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const Json& entry) {
                            return entry["message"].dump().find("fichier(s)") != std::string::npos;
                          }),
            1);

  // Files written into a folder right after it is made.
  fs::create_directory(source / "sub");
  // inotify does not watch subfolders by itself, so these files may be written before the new
  // folder has a watch of its own. They must be found all the same: 3 files from before, the
  // folder itself and the 2 files in it make 6.
  write_file(source / "sub" / "d.txt", "d");
  write_file(source / "sub" / "e.txt", "e");
  ASSERT_TRUE(eventually([&] { return call("watch_status", job)["pending_files"] == 6; }));
  // Status and events are asked for separately, so the last event may lag behind the status and is
  // polled too.
  ASSERT_TRUE(eventually([&] { return watch_events(job).back()["pending_files"] == 6; }));
  EXPECT_EQ(watch_events(job).back()["paths"],
            (Json{path("a.txt"), path("b.txt"), path("c.txt"), path("sub"), path("sub/d.txt"),
                  path("sub/e.txt")}));

  // The run copies what was pending, so the count returns to 0 while the watch goes on running.
  EXPECT_EQ(call("run_backup", job)["status"], "success");
  EXPECT_EQ(call("watch_status", job), status_json(job, true, 0));
}

// A run may clear just the changes that came before it. A file saved during the run may have
// missed the copy, so it has to stay pending.
TEST_F(WatchThroughTheWebShell, AFileSavedWhileARunIsUnderWayStaysPending) {
  // Enough files for the run to last well beyond the few milliseconds the test needs.
  for (int i = 0; i < 300; ++i) {
    write_file(source / ("f" + std::to_string(i) + ".txt"), std::string(4096, 'x'));
  }
  const int64_t job = create_job("Long", source);
  // The watch starts after the 300 files were written, so they do not count as changes and the 1
  // expected at the end can be late.txt alone.
  call("start_watch_job", job);

  auto run = std::async(std::launch::async, [&] { return call("run_backup", job); });
  // Makes sure the run has begun; a file saved earlier could rightly be cleared by it.
  ASSERT_TRUE(stream().wait_for_event([job](const EventStream::Event& event) {
    return event.name == "backup-progress" && event.payload["job_id"] == job;
  }));
  write_file(source / "late.txt", "saved during the run");
  // Taken after the write has returned. A finished_at later than this proves that the file was
  // saved before the run ended; otherwise the check on the pending count would say nothing about
  // overlap.
  const Instant saved_at = now_utc();
  const Json finished = run.get();
  ASSERT_EQ(finished["status"], "success");
  const auto finished_at = parse_timestamp(finished["summary"]["finished_at"].get<std::string>());
  ASSERT_TRUE(finished_at && *finished_at > saved_at) << "the run ended before the file was saved";

  // The change may be reported a little after the run has ended, hence the polling. The full
  // status is compared once the count has settled.
  ASSERT_TRUE(eventually([&] { return call("watch_status", job)["pending_files"] == 1; }));
  EXPECT_EQ(call("watch_status", job), status_json(job, true, 1));
}

TEST_F(WatchThroughTheWebShell, AnOverflowedQueueLeavesTheJobPendingWithAWarning) {
  const int64_t job = create_job("Rafale", source);
  {
    // An inotify instance takes over the queue limit when it is created, so the low limit is
    // needed just while the watch is started and the 200 writes can come after the block.
    ScopedInotifyQueueLimit tiny_queue(1);
    if (!tiny_queue.applied()) {
      GTEST_SKIP() << "fs.inotify.max_queued_events cannot be changed here";
    }
    call("start_watch_job", job);
  }
  for (int i = 0; i < 200; ++i) {
    write_file(source / ("f" + std::to_string(i) + ".txt"), "x");
  }
  // The end of the message, in parentheses, is the technical reason; the text is compared in full.
  const std::string warning = "Surveillance de " + source.string() +
                              " : des changements n'ont pas pu être relevés, la tâche est "
                              "marquée comme à sauvegarder. (inotify event queue overflow)";
  EXPECT_TRUE(eventually([&] { return logged("warning", job, warning); }));
  ASSERT_TRUE(eventually([&] { return !watch_events(job).empty(); }));
  // The names of lost changes are unknown, so the source folder itself is listed in their place
  // and the job counts as pending.
  const Json paths = watch_events(job).back()["paths"];
  EXPECT_NE(std::find(paths.begin(), paths.end(), source.string()), paths.end()) << paths;
  // How many changes got through before the queue overflowed varies from run to run, so the number
  // of pending files is not checked.
  const Json status = call("watch_status", job);
  EXPECT_TRUE(status["running"].get<bool>());
  EXPECT_TRUE(status["needs_backup"].get<bool>());
}

// Two jobs are watched before the restart, and one source disappears while the back end is down.
// One watch must come back; the other must leave a warning and no running watch.
TEST_F(WatchThroughTheWebShell, WatchesComeBackAfterARestartExceptWhereTheSourceIsGone) {
  const fs::path unplugged = scratch / "unplugged";
  fs::create_directories(unplugged);
  const int64_t watched = create_job("Suivie", source);
  const int64_t gone = create_job("Débranchée", unplugged);
  call("start_watch_job", watched);
  call("start_watch_job", gone);
  stop();
  // Removed after stop(), so the running watch does not see it go and the missing folder is first
  // met at the next start.
  fs::remove_all(unplugged);

  launch();
  // Polled, as the watches may be restored after the back end has begun to answer.
  EXPECT_TRUE(eventually([&] { return call("watch_status", watched)["running"] == true; }));
  EXPECT_TRUE(eventually([&] {
    return logged("warning", gone,
                  "Surveillance non rétablie au démarrage : Impossible de surveiller " +
                      unplugged.string() + " : le dossier est introuvable.");
  }));
  // The watch is not running, yet the job keeps watch_enabled: a missing source does not undo the
  // user's choice.
  EXPECT_EQ(call("watch_status", gone), status_json(gone, false, 0));
  EXPECT_EQ(call("get_backup_job", gone)["watch_enabled"], true);

  // A count of exactly 1 shows that the restored watch really reports changes and that it started
  // again from 0.
  write_file(source / "after-restart.txt", "r");
  EXPECT_TRUE(stream().wait_for_event([watched](const EventStream::Event& event) {
    return event.name == "watch-changed" && event.payload["job_id"] == watched &&
           event.payload["pending_files"] == 1;
  }));
}

}  // namespace
}  // namespace kesto
