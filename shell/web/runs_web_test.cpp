// A user's backup road through the real kesto-backup-web binary: create a job, run it while
// listening to the event stream, read its row, catalogue and log lines; start a second run during
// a run; cancel a run.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/db/db.h"
#include "app/json.h"
#include "app/tests/test_support.h"
#include "shell/web/web_process_test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::EventStream;
using testing::kWebBinary;
using testing::kWebDatabaseSuffix;
using testing::query_rows;
using testing::TempDir;
using testing::WebProcess;
using testing::write_file;

// Builds a predicate for wait_for_event. The job id is captured by value, so the returned function
// stays valid after this call has ended. It does not look at the status: the end of a canceled run
// matches as well as that of a successful one, and the second test relies on that.
std::function<bool(const EventStream::Event&)> finished_for(int64_t job) {
  return [job](const EventStream::Event& event) {
    // The name is tested first so that job_id is read from backup events alone; a
    // shell-notification payload, for one, holds just a title and a body.
    return event.name == "backup-finished" && event.payload["job_id"] == job;
  };
}

// Copies the job's backup events in the order the stream gives them, so front() is the first
// progress report and back() the latest event. Events that arrive after the call are not in the
// result: wait for the one you need first.
std::vector<EventStream::Event> events_of_job(const EventStream& stream, int64_t job) {
  std::vector<EventStream::Event> out;
  for (const auto& event : stream.events()) {
    if (event.name.starts_with("backup-") && event.payload["job_id"] == job) {
      out.push_back(event);
    }
  }
  return out;
}

// Expected payload of a backup-progress event. The one bytes argument fills both bytes_copied and
// bytes_total, so this fits the start (0 of 0) and the end (12 of 12) of a run, not a point in
// between. Skipped and deleted are fixed at 0, as in a first run into an empty destination.
Json counters(int64_t job, int64_t run, uint64_t scanned, uint64_t copied, uint64_t bytes) {
  return {{"job_id", job},          {"run_id", run},       {"files_scanned", scanned},
          {"files_copied", copied}, {"files_skipped", 0},  {"files_deleted", 0},
          {"bytes_copied", bytes},  {"bytes_total", bytes}};
}

// file_path, file_size and the length of hash_blake3 of every catalogue row, by path.
Json catalogue_rows(const fs::path& database) {
  // Opens the file directly, beside the running back end. The function returns a value, so a fatal
  // ASSERT cannot be used here; ADD_FAILURE marks the test as failed and the empty array lets the
  // caller go on.
  auto pool = DbPool::open(database.string());
  if (!pool) {
    ADD_FAILURE() << pool.error().text;
    return Json::array();
  }
  return query_rows(*pool,
                    "SELECT file_path, file_size, length(hash_blake3) FROM file_catalog ORDER BY "
                    "file_path");
}

// Gives a test its own data folder, a back end process with a known token and an event stream that
// is already connected when the test body begins. A fatal failure in SetUp keeps the body from
// running, so tests may use back_end() and stream() without a null check.
class RunsThroughTheWebShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kWebBinary)) << kWebBinary;
    fs::create_directories(home);
    // The contents set the numbers expected later: 5 bytes and 7 bytes, so 2 files and 12 bytes in
    // total.
    write_file(small / "a.txt", "hello");
    write_file(small / "sub" / "b.txt", "world!!");
    back_end_ = std::make_unique<WebProcess>(home, std::vector<std::string>{"--token", "t"});
    ASSERT_NE(back_end_->port(), 0) << back_end_->ready_line() << back_end_->error_output();
    ASSERT_EQ(back_end_->token(), "t");
    stream_ =
        std::make_unique<EventStream>(back_end_->port(), "/ipc/events?token=" + back_end_->token());
    // The greeting shows that the subscription is in place. A run started before that could send
    // its first progress event with no one listening, and the first test checks that very event.
    ASSERT_TRUE(stream_->wait_for_text(": connecté"));
  }
  void TearDown() override {
    back_end_.reset();  // ends the event stream too
    stream_.reset();
  }

  int64_t create_job(const std::string& name, const fs::path& source, const fs::path& copies) {
    const auto reply =
        back_end().call_json("create_backup_job", {{"payload",
                                                    {{"name", name},
                                                     {"source_path", source.string()},
                                                     {"destination_path", copies.string()},
                                                     {"backup_type", "incremental"}}}});
    // EXPECT, not ASSERT, because the function returns a value. If the reply object has no id the
    // caller gets 0, and the failure is already on record.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body.value("id", int64_t{0});
  }

  // The paths below are built from scratch in their initialisers, so it must stay declared before
  // them.
  TempDir scratch;
  fs::path home = scratch / "home";
  fs::path small = scratch / "small";
  fs::path database = home / kWebDatabaseSuffix;

  const WebProcess& back_end() const { return *back_end_; }
  EventStream& stream() { return *stream_; }

 private:
  std::unique_ptr<WebProcess> back_end_;
  std::unique_ptr<EventStream> stream_;
};

// run_backup answers when the run is over, so its reply already holds the final status and
// summary. The test then compares that reply with the events, the stored row, the catalogue and
// the log.
TEST_F(RunsThroughTheWebShell, ARunReportsItsProgressRowCatalogueAndLogLines) {
  const int64_t job = create_job("Photos", small, scratch / "copies");
  const auto reply = back_end().call_json("run_backup", {{"jobId", job}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const int64_t run = reply.body["id"].get<int64_t>();
  EXPECT_EQ(reply.body["status"], "success");
  EXPECT_EQ(reply.body["summary"]["files_copied"], 2);
  // The reply and the events come over separate connections, so having the reply does not mean the
  // last event has been read.
  ASSERT_TRUE(stream().wait_for_event(finished_for(job)));

  const auto events = events_of_job(stream(), job);
  // First report, last report and end make three. Further reports in between are allowed, which is
  // why the checks below use the two ends of the list; the ASSERT also keeps size() - 2 in range.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "backup-progress");
  EXPECT_EQ(events.front().payload, counters(job, run, 0, 0, 0));
  EXPECT_EQ(events[events.size() - 2].name, "backup-progress");
  EXPECT_EQ(events[events.size() - 2].payload, counters(job, run, 2, 2, 12));
  EXPECT_EQ(events.back().payload.dump(),
            Json({{"job_id", job}, {"run_id", run}, {"status", "success"}}).dump());
  // Waited for separately, so the test does not depend on whether the notification comes before or
  // after backup-finished. The wait also guarantees that the loop below has at least one
  // notification to check.
  ASSERT_TRUE(stream().wait_for_event(
      [](const auto& event) { return event.name == "shell-notification"; }));
  for (const auto& event : stream().events()) {
    if (event.name == "shell-notification") {
      EXPECT_EQ(event.payload, (Json{{"title", "Sauvegarde terminée"},
                                     {"body", "Photos : 2 fichier(s) copié(s)."}}));
    }
  }

  const auto listed = back_end().call_json("list_runs", {{"jobId", job}});
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0], reply.body);
  EXPECT_EQ(catalogue_rows(database), (Json{{"a.txt", 5, 64}, {"sub/b.txt", 7, 64}}));
  Json lines = Json::array();
  for (const auto& entry : back_end().call_json("recent_logs").body) {
    // recent_logs gives the newest line first. Inserting at the front turns C, B, A into A, B, C,
    // so the expected lines can be written in the order they happened. The line about the new job
    // has a null run_id, as no run existed yet.
    lines.insert(lines.begin(), Json{entry["run_id"], entry["level"], entry["message"]});
  }
  EXPECT_EQ(
      lines,
      (Json{{nullptr, "info", "Tâche « Photos » créée."},
            {run, "info", "Sauvegarde incremental démarrée (lancée manuellement)."},
            {run, "success",
             "Sauvegarde terminée : 2 copié(s), 0 inchangé(s), 0 supprimé(s), 0 ignoré(s)."}}));

  // A payload with missing fields is turned down with 422 and a plain string, unlike a command
  // that fails, which answers 400 with an object holding code and message.
  const auto refused = back_end().call_json("create_backup_job", {{"payload", {{"name", "x"}}}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(refused.body.is_string());
}

TEST_F(RunsThroughTheWebShell, ASecondRunIsRefusedAndCancelEndsTheFirst) {
  // A file whose digest takes a while: holes read back as zeros, at no cost on disk.
  const fs::path big = scratch / "big";
  write_file(big / "disk.img", "");
  // 16 shifted left by 30 is 17,179,869,184 bytes; the ULL suffix is needed because that does not
  // fit in a 32-bit int.
  fs::resize_file(big / "disk.img", 16ULL << 30);
  const int64_t job = create_job("Disque", big, scratch / "disk-copies");

  // The call blocks until the run ends, so it needs its own thread. With a deferred launch it
  // would not start before first.get(), and the wait below would see no progress. If an ASSERT
  // leaves the test early, the future's destructor waits for the thread, so the captured
  // references stay valid.
  auto first = std::async(std::launch::async, [&] {
    return back_end().call_json("run_backup", {{"jobId", job}});
  });
  // Progress proves that the first run is under way. Without this wait the second request might
  // arrive first and be the one that runs.
  ASSERT_TRUE(stream().wait_for_event([job](const auto& event) {
    return event.name == "backup-progress" && event.payload["job_id"] == job;
  }));
  const auto second = back_end().call_json("run_backup", {{"jobId", job}});
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, (Json{{"code", "conflict"},
                               {"message", "Une sauvegarde de cette tâche est déjà en cours."}}));
  // The refused request leaves no row behind; the single row is that of the first run.
  EXPECT_EQ(back_end().call_json("list_runs", {{"jobId", job}}).body.size(), 1u);

  // cancel_backup itself answers 200 with null. The outcome is carried by the request that started
  // the run, which now returns with code canceled.
  const auto canceled = back_end().call_json("cancel_backup", {{"jobId", job}});
  EXPECT_EQ(canceled.status, 200);
  EXPECT_EQ(canceled.body, nullptr);
  const auto ended = first.get();
  EXPECT_EQ(ended.status, 400);
  EXPECT_EQ(ended.body["code"], "canceled");
  EXPECT_EQ(ended.body["message"], "Sauvegarde interrompue à votre demande.");
  ASSERT_TRUE(stream().wait_for_event(finished_for(job)));

  const Json run = back_end().call_json("latest_run_for_job", {{"jobId", job}}).body;
  EXPECT_EQ(run["status"], "canceled");
  EXPECT_EQ(run["error_message"], "Sauvegarde interrompue à votre demande.");
  EXPECT_NE(run["summary"]["finished_at"], nullptr);
  EXPECT_EQ(events_of_job(stream(), job).back().payload,
            (Json{{"job_id", job},
                  {"run_id", run["id"]},
                  {"status", "canceled"},
                  {"error", "Sauvegarde interrompue à votre demande."}}));
  const Json logs = back_end().call_json("recent_logs").body;
  // Newest first: the end of the run is at 0 and the request to stop at 1, so the request was
  // logged before the run ended.
  EXPECT_EQ(logs[0]["level"], "info");
  EXPECT_EQ(logs[0]["message"], "Sauvegarde interrompue à votre demande.");
  EXPECT_EQ(logs[1]["message"], "Arrêt demandé par l'utilisateur.");
  EXPECT_EQ(logs[1]["run_id"], run["id"]);
  for (const auto& event : stream().events()) {
    EXPECT_NE(event.name, "shell-notification") << event.payload;
  }
  // An interrupted copy must not leave a file under its final name, where it could pass for a
  // complete backup.
  EXPECT_FALSE(fs::exists(scratch / "disk-copies" / "disk.img"));
}

}  // namespace
}  // namespace kesto
