// Folder watching: the counting rules of pending changes and their summary, then real watches of
// real folders through the commands (inotify underneath), with runs, restarts and job changes.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/runs/tests/backup_fixture.h"
#include "app/watch/watch.h"
#include "app/watch/watch_internal.h"
#include "app/watch/watch_test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::BackupFixture;
using testing::EventRecorder;
using testing::eventually;
using testing::exec_sql;
using testing::query_value;
using testing::RunGate;
using testing::ScopedInotifyQueueLimit;
using testing::write_file;

// ---------------------------------------------------------------------------------------------
// Counting and summary

TEST(ChangeSummary, NamesEachCountThatIsNotZeroInOrder) {
  struct Case {
    ChangeCounts counts;
    std::string summary;
  };
  // The four numbers are total, added, modified and removed. The total may exceed the sum of the
  // others: in {4, 0, 1, 0} three changes had no known kind, and the summary names just the
  // modified one.
  const Case cases[] = {
      {{3, 3, 0, 0}, "3 fichier(s) concerné(s) : 3 ajouté(s)"},
      {{6, 1, 2, 3}, "6 fichier(s) concerné(s) : 1 ajouté(s), 2 modifié(s), 3 supprimé(s)"},
      {{2, 0, 0, 2}, "2 fichier(s) concerné(s) : 2 supprimé(s)"},
      {{4, 0, 1, 0}, "4 fichier(s) concerné(s) : 1 modifié(s)"},
      {{1, 0, 0, 0}, "1 changement(s) détecté(s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(change_summary(c.counts), c.summary);
  }
}

TEST(PendingChanges, EachPathCountsOnceUnderItsFirstKind) {
  PendingChanges pending;
  EXPECT_TRUE(record_change(pending, "/s/b", ChangeKind::created, 1));
  // The second report of /s/b answers false and leaves its kind alone, which is why the counts
  // below show one added and no modified.
  EXPECT_FALSE(record_change(pending, "/s/b", ChangeKind::modified, 2));
  EXPECT_TRUE(record_change(pending, "/s/a", ChangeKind::removed, 3));
  EXPECT_TRUE(record_change(pending, "/s/c", ChangeKind::other, 4));
  EXPECT_TRUE(pending.dirty);

  const ChangeSnapshot snapshot = take_snapshot(pending);
  EXPECT_EQ(snapshot.paths, (std::vector<std::string>{"/s/a", "/s/b", "/s/c"}));
  // Three paths in total: /s/b was created and /s/a removed, while /s/c came as other, which
  // raises the total and none of the three kinds.
  EXPECT_EQ(snapshot.counts, (ChangeCounts{3, 1, 0, 1}));
  EXPECT_FALSE(pending.dirty);
  // A snapshot resets dirty but keeps the paths, so /s/a is still known after it: the repeat is
  // not counted and does not set dirty again.
  EXPECT_FALSE(record_change(pending, "/s/a", ChangeKind::created, 5));
  EXPECT_FALSE(pending.dirty);

  PendingChanges other;
  record_change(other, "/s/x", ChangeKind::other, 1);
  EXPECT_EQ(change_summary(take_snapshot(other).counts), "1 changement(s) détecté(s)");
}

// A new file is reported when it is made and again when it is written: beyond the paths held,
// it still counts once.
TEST(PendingChanges, BeyondTheCapAPathCountsOnceWithoutBeingHeld) {
  PendingChanges pending;
  // Names run from /s/10000 to /s/19999. The first 2000 are held as text and the other 8000 by
  // hash, and the second report of each has to be recognised in both places, or the total would
  // pass 10000.
  for (int i = 0; i < 10000; ++i) {
    const std::string file = "/s/" + std::to_string(10000 + i);
    record_change(pending, file, ChangeKind::created, 1);
    record_change(pending, file, ChangeKind::modified, 2);
  }
  EXPECT_EQ(pending.paths.size(), 2000u);
  EXPECT_EQ(pending.counts(), (ChangeCounts{10000, 10000, 0, 0}));
  // A path unknown so far still counts at the cap: the total goes to 10001 with one modified,
  // while the map stays at 2000. Its repeat answers false because the hash is already in unheld.
  EXPECT_TRUE(record_change(pending, "/s/extra", ChangeKind::modified, 3));
  EXPECT_FALSE(pending.paths.contains("/s/extra"));
  EXPECT_FALSE(record_change(pending, "/s/extra", ChangeKind::modified, 4));
  EXPECT_EQ(pending.counts(), (ChangeCounts{10001, 10000, 1, 0}));
  EXPECT_EQ(take_snapshot(pending).paths.size(), 2000u);
}

TEST(PendingChanges, ClearingForgetsOnlyWhatWasReportedBeforeTheMark) {
  PendingChanges pending;
  record_change(pending, "/s/early", ChangeKind::created, 1);
  record_change(pending, "/s/again", ChangeKind::created, 2);
  // mark 3: a run starts
  record_change(pending, "/s/again", ChangeKind::modified, 4);
  record_change(pending, "/s/late", ChangeKind::removed, 5);
  // With mark 3, /s/early (report 1) goes. /s/again was reported at 2 and again at 4, so its last
  // report saves it, still as created; /s/late (report 5) stays. That leaves two paths, one added
  // and one removed.
  clear_changes_before(pending, 3);
  EXPECT_EQ(take_snapshot(pending).paths, (std::vector<std::string>{"/s/again", "/s/late"}));
  EXPECT_EQ(pending.counts(), (ChangeCounts{2, 1, 0, 1}));
  clear_changes_before(pending, 6);
  EXPECT_TRUE(pending.paths.empty());
  EXPECT_EQ(pending.counts(), ChangeCounts{});

  // Counts beyond the cap go only once their last report is before the mark.
  for (int i = 0; i < 2001; ++i) {
    // These are 2001 paths, one more than the cap. With /s/beyond, two are counted without being
    // held, and the last report among those two is number 12.
    record_change(pending, "/s/" + std::to_string(i), ChangeKind::created, 10);
  }
  record_change(pending, "/s/beyond", ChangeKind::created, 12);
  // Mark 11 is later than report 10, so the 2000 held paths go. The two beyond the cap stay
  // together because of report 12, although one of them was reported at 10; mark 13 then removes
  // both.
  clear_changes_before(pending, 11);
  EXPECT_EQ(pending.counts(), (ChangeCounts{2, 2, 0, 0}));
  clear_changes_before(pending, 13);
  EXPECT_EQ(pending.counts(), ChangeCounts{});

  // The files a run could not save stay.
  record_change(pending, "/s/saved", ChangeKind::created, 20);
  record_change(pending, "/s/failed", ChangeKind::created, 21);
  // Reports 20 and 21 both come before mark 22, so nothing but the kept list saves /s/failed.
  clear_changes_before(pending, 22, {"/s/failed"});
  EXPECT_EQ(take_snapshot(pending).paths, (std::vector<std::string>{"/s/failed"}));
  EXPECT_EQ(pending.counts(), (ChangeCounts{1, 1, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// The notifier at the user's limit of watched folders

bool write_text(const char* file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.close();
  // The stream is closed before its state is read: the text is buffered, and a value that /proc
  // refuses shows as a failure when it is really written, at the latest on closing.
  return static_cast<bool>(out);
}

// Runs `body` in a child process that has a user namespace of its own, whose limit of inotify
// watches is `watches` (the limit of the machine is left alone); answers what `body` answered, or
// a text beginning with "skip" when no such namespace can be made here.
std::string with_watch_limit(int watches, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return "skip: pipe";
  }
  // The work happens in a forked child because unshare(CLONE_NEWUSER) is refused to a process with
  // several threads, and a child starts with the calling thread alone. The new namespace also ends
  // with the child, so later tests keep their normal limits.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string result;
    // The order matters. The namespace must exist before the writes, so that they act on it, and
    // setgroups must be denied before a process without privileges outside may write gid_map. The
    // maps tie id 0 inside to id 0 outside, so a process that does not run as root is refused here
    // and the caller skips its test.
    if (::unshare(CLONE_NEWUSER) != 0 || !write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 0 1") || !write_text("/proc/self/gid_map", "0 0 1") ||
        !write_text("/proc/sys/user/max_inotify_watches", std::to_string(watches))) {
      result = "skip: no user namespace with a limit of its own";
    } else {
      // The body runs in the child's copy of memory, so a gtest failure recorded there would be
      // lost with it. It answers a text instead, which the parent receives through the pipe and
      // checks.
      result = body();
    }
    (void)!::write(pipe_fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buffer[4096];
  // Reads until end of file, which comes once the child has ended. The parent closed its own write
  // end first, otherwise this loop would wait for ever. The child is reaped after the reading, so
  // an answer larger than the pipe's buffer cannot leave both waiting for each other.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return result;
}

TEST(ChangeNotifier, FoldersBeyondTheUsersLimitAreReportedOnceNotSkippedSilently) {
  testing::TempDir dir;
  // With the root this makes 1 + 10 + 10 = 21 folders against a limit of 6 watches, so at least 15
  // cannot be followed.
  for (int i = 0; i < 10; ++i) {
    fs::create_directories(dir / ("d" + std::to_string(i)) / "inner");
  }
  const std::string answer = with_watch_limit(6, [&] {
    // Reports arrive on the notifier's reader thread while this thread polls seen, hence the lock
    // on both sides.
    std::mutex mutex;
    std::string seen;
    auto notifier = ChangeNotifier::create([&](const ChangeReport& report) {
      std::lock_guard lock(mutex);
      if (const auto* error = std::get_if<NotifierError>(&report)) {
        seen += error->kind == NotifierError::Kind::watch_limit ? "limit;" : "other error;";
      } else {
        seen += "change " + std::get<ChangeEvent>(report).paths.at(0) + ";";
      }
    });
    if (!notifier || !(*notifier)->watch(dir.path().string(), [](auto) { return true; })) {
      return std::string("not watching");
    }
    write_file(dir / "root-file.txt", "");  // created, never modified: one report
    eventually([&] {
      std::lock_guard lock(mutex);
      return seen.find("root-file") != std::string::npos;
    });
    // Dropping the notifier ends its reader thread, so seen can be returned without the lock.
    notifier->reset();
    return seen;
  });
  if (answer.starts_with("skip")) {
    GTEST_SKIP() << answer;
  }
  // The whole text is compared: a single limit error for the many folders refused, no error of
  // another kind, and the change in the root still reported after it.
  EXPECT_EQ(answer, "limit;change " + (dir / "root-file.txt").string() + ";");
}

// ---------------------------------------------------------------------------------------------
// Real watches

class WatchTest : public ::testing::Test {
 protected:
  Json start(int64_t job) { return f.app.answer("start_watch_job", {{"jobId", job}}); }
  Json status(int64_t job) { return f.app.answer("watch_status", {{"jobId", job}}); }
  uint64_t pending(int64_t job) { return pending_count(f.app.state(), job); }
  // Compares with >= because several changes can arrive between two polls and step past the exact
  // number. Tests that need the exact count check it again after a pause.
  bool pending_reaches(int64_t job, uint64_t count) {
    return eventually([&] { return pending(job) >= count; });
  }

  // The watch-changed events of the job, oldest first.
  static std::vector<Json> watch_events(const EventRecorder& recorder, int64_t job) {
    std::vector<Json> out;
    for (const auto& event : recorder.events()) {
      if (event.name == "watch-changed" && event.payload["job_id"] == job) {
        out.push_back(event.payload);
      }
    }
    return out;
  }

  // Log messages of the job, oldest first.
  std::vector<std::string> messages(int64_t job) {
    std::vector<std::string> out;
    for (const auto& line : f.logs()) {
      // A log line is an array with the job id at 0, the level at 2 and the message at 3.
      if (line[0] == job) {
        out.push_back(line[3].get<std::string>());
      }
    }
    return out;
  }

  // Describes a watch that sees its whole source. needs_backup follows the rule of WatchStatus
  // with no incomplete reason: a running watch with at least one pending change.
  static Json watch_status_json(int64_t job, bool running, uint64_t pending_files) {
    return {{"job_id", job},
            {"running", running},
            {"needs_backup", running && pending_files > 0},
            {"pending_files", pending_files},
            {"incomplete", false},
            {"incomplete_reason", nullptr}};
  }

  std::string path(const std::string& relative) const { return (f.source / relative).string(); }

  BackupFixture f;
};

TEST_F(WatchTest, ThreeNewFilesGiveOneEventAndOneLogLineAndAnExcludedFileIsNotCounted) {
  const int64_t job = f.create_job("Docs");
  // Recording begins before the watch does, so an event sent right after the start is not missed.
  EventRecorder recorder(f.app.events());
  EXPECT_EQ(start(job), watch_status_json(job, true, 0));

  // Written as b, c, a, so that the sorted paths in the event differ from the order of writing.
  // The single event expected below relies on the three falling within the same 800 ms period.
  write_file(f.source / "b.txt", "b");
  write_file(f.source / "c.txt", "c");
  write_file(f.source / "a.txt", "a");
  write_file(f.source / "draft.tmp", "excluded by the default filter");
  ASSERT_TRUE(eventually([&] { return !watch_events(recorder, job).empty(); }));
  // Two more flush periods, in which nothing new may come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));

  const std::string summary = "3 fichier(s) concerné(s) : 3 ajouté(s)";
  const Json expected = {{"job_id", job},
                         {"pending_files", 3},
                         {"paths", {path("a.txt"), path("b.txt"), path("c.txt")}},
                         {"summary", summary}};
  ASSERT_EQ(watch_events(recorder, job).size(), 1u);
  EXPECT_EQ(watch_events(recorder, job)[0].dump(), expected.dump());
  EXPECT_EQ(messages(job), (std::vector<std::string>{
                               "Tâche « Docs » créée.",
                               "Surveillance activée sur " + f.source.string() + ".", summary}));
  EXPECT_EQ(f.logs().back(), (Json{job, nullptr, "info", summary}));
  EXPECT_EQ(status(job), watch_status_json(job, true, 3));

  // A path already counted counts once: saving it again is neither a new event nor a new line,
  // so that a file written all day long does not fill the log.
  write_file(f.source / "a.txt", "changed");
  // 1700 ms covers two flush periods of 800 ms with a little to spare, long enough for an unwanted
  // second event to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_EQ(watch_events(recorder, job).size(), 1u);
  EXPECT_EQ(status(job), watch_status_json(job, true, 3));
}

TEST_F(WatchTest, WhatIsMadeInAFolderRightAfterItsCreationIsCounted) {
  const int64_t job = f.create_job("Arbre");
  EventRecorder recorder(f.app.events());
  start(job);
  std::vector<std::string> expected;
  // Each round makes five entries: the folder, x.txt, deep, deeper and y.txt, so 20 rounds give
  // 100. Nothing waits between the steps, so a file can exist before its new folder is watched; it
  // must still be counted, and counted once even if it is noticed twice.
  for (int i = 0; i < 20; ++i) {
    const std::string folder = "dir" + std::to_string(i);
    fs::create_directory(f.source / folder);
    write_file(f.source / folder / "x.txt", "x");
    fs::create_directories(f.source / folder / "deep" / "deeper");
    write_file(f.source / folder / "deep" / "deeper" / "y.txt", "y");
    for (const char* entry : {"", "/x.txt", "/deep", "/deep/deeper", "/deep/deeper/y.txt"}) {
      expected.push_back(path(folder + entry));
    }
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(pending_reaches(job, expected.size())) << pending(job);
  // The changes may be spread over several flushes, so this waits for the event that carries the
  // full count. That last event has to list the 100 paths, whichever flush they came in.
  ASSERT_TRUE(eventually([&] {
    const auto events = watch_events(recorder, job);
    return !events.empty() && events.back()["pending_files"] == expected.size();
  }));
  EXPECT_EQ(watch_events(recorder, job).back()["paths"], Json(expected));
  EXPECT_EQ(watch_events(recorder, job).back()["summary"],
            "100 fichier(s) concerné(s) : 100 ajouté(s)");
}

TEST_F(WatchTest, RenamesCountBothNamesAndAFolderMovedOutIsNoLongerFollowed) {
  write_file(f.source / "old.txt", "o");
  write_file(f.source / "gone.txt", "g");
  write_file(f.source / "out" / "keep.txt", "k");
  const int64_t job = f.create_job("Noms");
  EventRecorder recorder(f.app.events());
  start(job);

  // Four paths count: both names of the renamed file, the removed file and the folder moved out.
  // keep.txt went along with its folder and is not counted by itself. The two names and the folder
  // count as modified, gone.txt as removed.
  fs::rename(f.source / "old.txt", f.source / "new.txt");
  fs::remove(f.source / "gone.txt");
  fs::rename(f.source / "out", f.dir / "elsewhere");
  ASSERT_TRUE(pending_reaches(job, 4));
  // An inotify watch stays attached to a folder that is moved. Unless the watch on out was
  // dropped, later.txt would be reported under the folder's old path and the count would reach 5.
  // It is written after the move was counted, so that the notifier has seen the move first.
  write_file(f.dir / "elsewhere" / "later.txt", "not in the source");
  write_file(f.dir / "outside.txt", "not in the source");
  ASSERT_TRUE(eventually([&] {
    const auto events = watch_events(recorder, job);
    return !events.empty() && events.back()["pending_files"] == 4;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(pending(job), 4u);
  const Json last = watch_events(recorder, job).back();
  EXPECT_EQ(last["paths"], (Json{path("gone.txt"), path("new.txt"), path("old.txt"), path("out")}));
  EXPECT_EQ(last["summary"], "4 fichier(s) concerné(s) : 3 modifié(s), 1 supprimé(s)");
}

TEST_F(WatchTest, ASuccessfulRunClearsOnlyWhatWasReportedBeforeItStarted) {
  const int64_t job = f.create_job("Travail");
  start(job);
  write_file(f.source / "before.txt", "before");
  ASSERT_TRUE(pending_reaches(job, 1));

  RunGate gate(f.app.events());
  auto run = std::async(std::launch::async, [&] { return f.run(job); });
  ASSERT_TRUE(gate.wait_reached());
  write_file(f.source / "during.txt", "saved while the run is under way");
  // The report of during.txt has to arrive while the run is held. If the run were released
  // earlier, the report could come after its end, and the test would no longer show that the mark
  // protects it.
  ASSERT_TRUE(pending_reaches(job, 2));
  gate.release();
  ASSERT_EQ(run.get().body["status"], "success");
  // before.txt was reported before the run took its mark and is forgotten; during.txt came after
  // it and stays, whether or not the run copied it. The second run takes a later mark and clears
  // it.
  EXPECT_EQ(status(job), watch_status_json(job, true, 1));

  ASSERT_EQ(f.run(job).body["status"], "success");
  EXPECT_EQ(status(job), watch_status_json(job, true, 0));
}

TEST_F(WatchTest, AnOverflowedQueueLeavesTheJobPendingWithAWarning) {
  const int64_t job = f.create_job("Rafale");
  {
    // The kernel reads this limit when an inotify instance is made, so the small queue has to be
    // in force around the start alone; the instance keeps it after the block ends.
    ScopedInotifyQueueLimit tiny_queue(1);
    if (!tiny_queue.applied()) {
      GTEST_SKIP() << "fs.inotify.max_queued_events cannot be changed here";
    }
    start(job);
  }
  for (int i = 0; i < 200; ++i) {
    write_file(f.source / ("f" + std::to_string(i) + ".txt"), "x");
  }
  const std::string warning = "Surveillance de " + f.source.string() +
                              " : des changements n'ont pas pu être relevés, la tâche est "
                              "marquée comme à sauvegarder. (inotify event queue overflow)";
  ASSERT_TRUE(eventually([&] {
    const auto lines = messages(job);
    return std::find(lines.begin(), lines.end(), warning) != lines.end();
  }));
  EXPECT_EQ(query_value(f.app.db(),
                        "SELECT level FROM backup_logs WHERE message LIKE "
                        "'Surveillance de %'"),
            "warning");
  // Checks the flag and not the number of pending files, since how many of the 200 writes get
  // through before the queue overflows differs from run to run.
  EXPECT_TRUE(status(job)["needs_backup"].get<bool>());
  EXPECT_TRUE(status(job)["running"].get<bool>());
}

TEST_F(WatchTest, ASourceRemovedEndsTheWatchAndStartingAgainReArmsIt) {
  const int64_t job = f.create_job("Clé");
  start(job);
  fs::remove_all(f.source);
  ASSERT_TRUE(eventually([&] { return !is_watching(f.app.state(), job); }));
  // Leaving the registry and writing the warning are separate steps, so each is awaited by itself.
  // The three messages are the job's creation, the start of the watch and its interruption.
  ASSERT_TRUE(eventually([&] { return messages(job).size() == 3; }));
  EXPECT_EQ(messages(job).back(), "Surveillance interrompue : le dossier " + f.source.string() +
                                      " a disparu ou n'est plus accessible. (watched folder "
                                      "removed)");
  EXPECT_EQ(f.logs().back()[2], "warning");
  EXPECT_EQ(status(job), watch_status_json(job, false, 0));
  // The flag outlives the watch that ended by itself, which lets restore_watches try the job again
  // at the next start-up.
  EXPECT_EQ(query_value(f.app.db(), "SELECT watch_enabled FROM backup_jobs"), 1);

  fs::create_directories(f.source);
  EXPECT_EQ(start(job), watch_status_json(job, true, 0));
  write_file(f.source / "back.txt", "again");
  EXPECT_TRUE(pending_reaches(job, 1));
}

TEST_F(WatchTest, RestoringReArmsEnabledJobsAndWarnsForASourceThatIsGone) {
  const fs::path unplugged = f.dir / "unplugged";
  fs::create_directories(unplugged);
  const int64_t watched = f.create_job("Suivie");
  const int64_t gone = f.create_job("Débranchée", "incremental", nullptr, unplugged);
  const int64_t plain = f.create_job("Simple");
  // Written by SQL and not through start_watch_job, to get what a restart finds: flags that are
  // set and a registry without watchers. The check of is_watching below confirms the second half.
  exec_sql(f.app.db(), "UPDATE backup_jobs SET watch_enabled = 1 WHERE name <> 'Simple'");
  fs::remove_all(unplugged);
  EXPECT_FALSE(is_watching(f.app.state(), watched));

  restore_watches(f.app.state());
  EXPECT_EQ(status(watched), watch_status_json(watched, true, 0));
  EXPECT_EQ(status(gone), watch_status_json(gone, false, 0));
  EXPECT_EQ(status(plain), watch_status_json(plain, false, 0));
  EXPECT_EQ(messages(gone).back(),
            "Surveillance non rétablie au démarrage : Impossible de "
            "surveiller " +
                unplugged.string() + " : le dossier est introuvable.");
  EXPECT_EQ(query_value(f.app.db(),
                        "SELECT level FROM backup_logs WHERE message LIKE "
                        "'Surveillance non rétablie%'"),
            "warning");
  // The subquery fixes the order by id, so 1,1,0 reads watched, gone, plain: the job whose source
  // is missing keeps its flag despite the failure.
  EXPECT_EQ(query_value(f.app.db(),
                        "SELECT group_concat(watch_enabled) FROM (SELECT "
                        "watch_enabled FROM backup_jobs ORDER BY id)"),
            "1,1,0");
  write_file(f.source / "new.txt", "n");
  EXPECT_TRUE(pending_reaches(watched, 1));
}

TEST_F(WatchTest, TheCommandsAnswerTheirStatusAndKeepTheStoredFlag) {
  const int64_t watched = f.create_job("A");
  const int64_t other = f.create_job("B");

  const auto unknown = f.app.call("start_watch_job", {{"jobId", 999}});
  EXPECT_EQ(unknown.body, (Json{{"code", "not_found"}, {"message", "Cette tâche n'existe plus."}}));

  EXPECT_EQ(start(watched), watch_status_json(watched, true, 0));
  write_file(f.source / "x.txt", "x");
  ASSERT_TRUE(pending_reaches(watched, 1));
  const auto lines_before = f.logs().size();
  // An existing watch is never restarted: same pending set, no log line.
  EXPECT_EQ(start(watched), watch_status_json(watched, true, 1));
  EXPECT_EQ(f.logs().size(), lines_before);

  // B was created last, has the higher id and so comes first. Both jobs have the same source, yet
  // x.txt counts for A alone, because B has no watcher.
  EXPECT_EQ(f.app.answer("watch_status_all"),
            (Json{watch_status_json(other, false, 0), watch_status_json(watched, true, 1)}));
  EXPECT_EQ(status(12345), watch_status_json(12345, false, 0));

  // Gives B a flag without a watcher, so the stop has nothing but the flag to clear. The 1,0 below
  // shows that it cleared B's and left A's.
  exec_sql(f.app.db(), "UPDATE backup_jobs SET watch_enabled = 1");
  EXPECT_EQ(f.app.answer("stop_watch_job", {{"jobId", other}}), watch_status_json(other, false, 0));
  EXPECT_EQ(messages(other).back(), "Surveillance arrêtée.");
  EXPECT_EQ(query_value(f.app.db(),
                        "SELECT group_concat(watch_enabled) FROM (SELECT "
                        "watch_enabled FROM backup_jobs ORDER BY id)"),
            "1,0");

  // The flush loop holds the pending changes only weakly: stopping frees them.
  const std::weak_ptr<PendingChanges> changes = f.app.state().watches.watchers.at(watched)->pending;
  EXPECT_EQ(f.app.answer("stop_watch_job", {{"jobId", watched}}),
            watch_status_json(watched, false, 0));
  // Awaited and not checked at once, because a flush under way may own the changes for a moment.
  // The weak pointer taken above does not keep them alive itself.
  EXPECT_TRUE(eventually([&] { return changes.expired(); }));
  EXPECT_FALSE(is_watching(f.app.state(), watched));
}

TEST_F(WatchTest, UpdatingASourceReArmsTheWatchAndDeletingTheJobStopsIt) {
  const int64_t job = f.create_job("Mobile");
  start(job);
  write_file(f.source / "first.txt", "1");
  ASSERT_TRUE(pending_reaches(job, 1));
  Json payload = {{"name", "Mobile renommée"},
                  {"source_path", f.source.string()},
                  {"destination_path", f.destination.string()},
                  {"backup_type", "incremental"},
                  {"watch_enabled", true}};
  // Here the name alone changes. The source and the filter are the same, so the watcher is kept
  // and first.txt stays pending; a watch armed again would show 0.
  f.app.answer("update_backup_job", {{"jobId", job}, {"payload", payload}});
  EXPECT_EQ(status(job), watch_status_json(job, true, 1)) << "same source and filter: kept";

  const fs::path moved = f.dir / "moved";
  fs::create_directories(moved);
  payload["source_path"] = moved.string();
  f.app.answer("update_backup_job", {{"jobId", job}, {"payload", payload}});
  EXPECT_EQ(status(job), watch_status_json(job, true, 0));
  EXPECT_EQ(messages(job).back(), "Surveillance activée sur " + moved.string() + ".");
  // The file in the old folder is written first. If a watcher were still on that folder, its
  // report would raise the count to 2 during the pause.
  write_file(f.source / "old-source.txt", "not watched any more");
  write_file(moved / "new-source.txt", "watched");
  ASSERT_TRUE(pending_reaches(job, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pending(job), 1u);

  // The job's own filter changes while the source stays, which must also arm the watch again, with
  // an empty count. Had trace.log been counted, the total would climb to 2 during the pause
  // instead of staying at 1 for kept.txt.
  payload["filters"] = {{"exclude_patterns", {"*.log"}}};
  f.app.answer("update_backup_job", {{"jobId", job}, {"payload", payload}});
  write_file(moved / "trace.log", "excluded by the new filter");
  write_file(moved / "kept.txt", "counted");
  ASSERT_TRUE(pending_reaches(job, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pending(job), 1u);

  f.app.answer("delete_backup_job", {{"jobId", job}});
  EXPECT_FALSE(is_watching(f.app.state(), job));
}

TEST_F(WatchTest, SwitchingWatchingOnOrOffInTheJobTakesEffectAtOnce) {
  Json payload = {{"name", "Suivie"},
                  {"source_path", f.source.string()},
                  {"destination_path", f.destination.string()},
                  {"backup_type", "incremental"},
                  {"watch_enabled", true}};
  // The flag in the payload is enough to start the watch: start_watch_job is not called in this
  // test.
  const int64_t job = f.app.answer("create_backup_job", {{"payload", payload}})["id"];
  EXPECT_EQ(status(job), watch_status_json(job, true, 0));
  write_file(f.source / "new.txt", "n");
  EXPECT_TRUE(pending_reaches(job, 1));

  payload["watch_enabled"] = false;
  f.app.answer("update_backup_job", {{"jobId", job}, {"payload", payload}});
  // Stopping drops the pending changes with the watcher, so new.txt is no longer counted here, and
  // the watch switched on again below starts from 0.
  EXPECT_EQ(status(job), watch_status_json(job, false, 0));
  EXPECT_EQ(messages(job).back(), "Surveillance arrêtée.");

  payload["watch_enabled"] = true;
  f.app.answer("update_backup_job", {{"jobId", job}, {"payload", payload}});
  EXPECT_EQ(status(job), watch_status_json(job, true, 0));
  EXPECT_EQ(query_value(f.app.db(), "SELECT watch_enabled FROM backup_jobs"), 1);
}

TEST_F(WatchTest, ASourceGivenAsALinkToAFolderIsWatched) {
  const fs::path link = f.dir / "link-to-source";
  fs::create_directory_symlink(f.source, link);
  // This subfolder exists before the watch starts, so deep.txt is noticed only if the watch goes
  // through the link and down into the folders behind it. The exact count of 2 also shows that no
  // change is counted twice, under the link's path and the real one.
  write_file(f.source / "sub" / "old.txt", "o");
  const int64_t job = f.create_job("Lien", "incremental", nullptr, link);
  EXPECT_EQ(start(job), watch_status_json(job, true, 0));
  write_file(f.source / "top.txt", "t");
  write_file(f.source / "sub" / "deep.txt", "d");
  ASSERT_TRUE(pending_reaches(job, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pending(job), 2u);
}

TEST_F(WatchTest, AFolderMovedInCountsWhatItHolds) {
  const int64_t job = f.create_job("Arrivée");
  start(job);
  // The files are made outside the source and arrive by one rename, for which inotify reports the
  // folder and nothing about its contents. The 51 files therefore have to be found by looking
  // inside: 1 + 51 = 52.
  for (int i = 0; i < 51; ++i) {
    write_file(f.dir / "incoming" / ("photo" + std::to_string(i) + ".jpg"), "p");
  }
  fs::rename(f.dir / "incoming", f.source / "incoming");
  ASSERT_TRUE(pending_reaches(job, 52)) << pending(job);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pending(job), 52u) << "the folder and its 51 files";
}

// Files that the run could not save still wait for a backup.
TEST_F(WatchTest, AFileThatFailedStaysPendingAfterTheRun) {
  const int64_t job = f.create_job("Bloquée");
  start(job);
  write_file(f.source / "ok.txt", "ok");
  fs::create_directories(f.dir / "elsewhere");
  // In the destination, the place of the folder blocked is taken by a link that leads elsewhere,
  // so the run cannot save a.txt there. The three pending paths are ok.txt, the folder blocked and
  // a.txt.
  fs::create_directory_symlink(f.dir / "elsewhere", f.destination / "blocked");
  write_file(f.source / "blocked" / "a.txt", "a");
  ASSERT_TRUE(pending_reaches(job, 3));
  // Lets late reports of the same files arrive before the run takes its mark. One that came after
  // it would keep its path pending and spoil the count of 1 expected below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The run ends as a success although one file failed, so the status alone cannot decide what to
  // forget; the paths handed over as kept do.
  ASSERT_EQ(f.run(job).body["status"], "success");

  const Json after = status(job);
  EXPECT_EQ(after["pending_files"], 1) << after;
  EXPECT_TRUE(after["needs_backup"].get<bool>());
}

// The empty folder where a disk is mounted, while it is away: watching it would report nothing.
TEST_F(WatchTest, AnEmptiedSourceThatHeldSavedFilesIsNotWatched) {
  write_file(f.source / "a.txt", "a");
  const int64_t job = f.create_job("Disque");
  // The successful run catalogues a.txt, which is what had_saved_files looks for. Emptiness by
  // itself is no obstacle: the test of a removed source starts a watch on a folder just made
  // again.
  ASSERT_EQ(f.run(job).body["status"], "success");
  fs::remove(f.source / "a.txt");

  const auto refused = f.app.call("start_watch_job", {{"jobId", job}});
  EXPECT_EQ(refused.body, (Json{{"code", "source_not_found"},
                                {"message", "Impossible de surveiller " + f.source.string() +
                                                " : le dossier est vide, son disque n'est sans "
                                                "doute pas monté."}}));
  EXPECT_FALSE(is_watching(f.app.state(), job));
  // One file in the folder is enough to lift the refusal, though the catalogue has not changed. It
  // is there before the watch starts, so it does not count as a change.
  write_file(f.source / "back.txt", "the disk is back");
  EXPECT_EQ(start(job), watch_status_json(job, true, 0));
}

// Beyond the user's limit of watched folders, the watch says so for as long as it lives, and the
// job never reads as up to date, not even after a run.
TEST(WatchLimit, AWatchThatCannotSeeEverythingStaysIncompleteAndNeedsABackup) {
  // The whole fixture is built inside the child, because threads started before a fork do not
  // exist in the child, and the watches have to count against the child's limit.
  const std::string answer = with_watch_limit(6, [] {
    BackupFixture f;
    for (int i = 0; i < 10; ++i) {
      fs::create_directories(f.source / ("d" + std::to_string(i)) / "inner");
    }
    write_file(f.source / "d0/inner/a.txt", "a");
    const int64_t job = f.create_job("Grande");
    f.app.answer("start_watch_job", {{"jobId", job}});
    // Polled, because the reason may be recorded shortly after the start has answered.
    const auto incomplete = [&] {
      const Json status = f.app.answer("watch_status", {{"jobId", job}});
      return status["incomplete"] == true && status["needs_backup"] == true;
    };
    if (!eventually(incomplete)) {
      return std::string("not incomplete: ") +
             f.app.answer("watch_status", {{"jobId", job}}).dump();
    }
    // A successful run forgets the pending changes but not the reason, so the job must still ask
    // for a backup, even with nothing pending.
    if (f.run(job).body["status"] != "success" || !incomplete()) {
      return std::string("complete after a run");
    }
    const Json status = f.app.answer("watch_status", {{"jobId", job}});
    const Json attention = f.app.answer("dashboard_overview")["attention"];
    // Joins the reason and the dashboard's attention list in one text, since one string is what
    // comes back from the child; the parent looks for its parts in it.
    return status["incomplete_reason"].get<std::string>() + "|" + attention.dump();
  });
  if (answer.starts_with("skip")) {
    GTEST_SKIP() << answer;
  }
  const std::string reason_start = "Surveillance incomplète de ";
  ASSERT_TRUE(answer.starts_with(reason_start)) << answer;
  EXPECT_NE(answer.find("fs.inotify.max_user_watches"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"state\":\"watch_incomplete\""), std::string::npos) << answer;
}

}  // namespace
}  // namespace kesto
