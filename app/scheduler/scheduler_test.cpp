/*
 * Exercises the scheduler against a real database and real folders: single passes called directly,
 * passes through the command, and the timed loop. Jobs are made due by moving their creation date
 * back, and made to fail by removing their source folder. Results are then read from the run and
 * log tables, the recorded events and the fake shell's notifications and warnings. The loop tests
 * use waits of a few milliseconds and poll the database, as the passes happen on other threads.
 */
#include "app/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/jobs/jobs.h"
#include "app/runs/tests/backup_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::BackupFixture;
using testing::EventRecorder;
using testing::exec_sql;
using testing::query_rows;
using testing::query_value;
using testing::write_file;

// A job newly created with this schedule has its next slot ahead of it and is not due, unless
// 02:00 passes during the test.
const Json kDaily = {{"frequency", "daily"}, {"hour", 2}, {"minute", 0}};

// A daily job whose last slot passed long ago, over folders of its own under the fixture's.
int64_t create_due_job(BackupFixture& f, const std::string& name) {
  const fs::path source = f.dir / name / "source";
  write_file(source / "a.txt", name);
  const int64_t id = f.create_job(name, "incremental", kDaily, source, f.dir / name / "copies");
  // A job that has never succeeded is reckoned from its creation, so a date in 2020 puts its next
  // start far in the past.
  exec_sql(f.app.db(),
           "UPDATE backup_jobs SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = " +
               std::to_string(id));
  return id;
}

// The scheduler's events and the ends of runs, as "started <job>" and "finished <job> <status>".
std::vector<std::string> story(const EventRecorder& recorder) {
  std::vector<std::string> lines;
  for (const auto& event : recorder.events()) {
    // Read before the name is looked at, so every recorded event must carry an integer job_id,
    // even one that adds no line.
    const std::string job = std::to_string(event.payload["job_id"].get<int64_t>());
    if (event.name == "scheduled-run-started") {
      lines.push_back("started " + job + " " + event.payload["job_name"].get<std::string>());
    } else if (event.name == "backup-finished") {
      lines.push_back("finished " + job + " " + event.payload["status"].get<std::string>());
    }
  }
  return lines;
}

TEST(RunDueJobs, RunsDueJobsHighestIdFirstOneAfterTheOther) {
  BackupFixture f;
  const int64_t low = create_due_job(f, "Documents");
  // Each job left out misses one condition: this one is old enough but disabled, the next is as
  // old but keeps the fixture's default schedule, and the last is daily but newly created.
  const int64_t disabled = create_due_job(f, "Archives");
  f.app.answer("set_backup_job_enabled", {{"jobId", disabled}, {"enabled", false}});
  const int64_t manual = f.create_job("Manuelle");
  exec_sql(f.app.db(),
           "UPDATE backup_jobs SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = " +
               std::to_string(manual));
  const int64_t not_due = f.create_job("Demain", "incremental", kDaily);
  const int64_t high = create_due_job(f, "Photos");
  EventRecorder recorder(f.app.events());

  run_due_jobs(f.app.state());
  EXPECT_EQ(story(recorder),
            (std::vector<std::string>{"started " + std::to_string(high) + " Photos",
                                      "finished " + std::to_string(high) + " success",
                                      "started " + std::to_string(low) + " Documents",
                                      "finished " + std::to_string(low) + " success"}));
  // Ids are given in order from 1, so Documents is job 1 and Photos job 5: run 1 belongs to job 5
  // and run 2 to job 1.
  EXPECT_EQ(query_rows(f.app.db(), "SELECT id, job_id, trigger_source, status FROM backup_runs"),
            (Json{{1, high, "schedule", "success"}, {2, low, "schedule", "success"}}));
  EXPECT_EQ(query_value(f.app.db(), "SELECT message FROM backup_logs WHERE run_id = 1 ORDER BY id"),
            "Sauvegarde incremental démarrée (planifiée).");
  (void)not_due;

  // Both succeeded: their next slot is tomorrow, and the next pass has nothing to do.
  run_due_jobs(f.app.state());
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs"), 2);
}

TEST(RunDueJobs, AFailingJobIsTriedAndLoggedAtEveryPass) {
  BackupFixture f;
  const int64_t job = create_due_job(f, "Photos");
  const fs::path source = f.dir / "Photos" / "source";
  // A missing folder does not make waits_for_disk hold the job back: both passes start it and the
  // run itself fails.
  fs::remove_all(source);
  EventRecorder recorder(f.app.events());

  run_due_jobs(f.app.state());
  run_due_jobs(f.app.state());
  const std::string failure =
      "Sauvegarde planifiée échouée : Le dossier à sauvegarder est "
      "introuvable : " +
      source.string() + ". Le disque est peut-être débranché.";
  // The run id is null because run_due_jobs logs the failure for the job, not for a run. The
  // filter leaves out the lines that the run writes itself.
  EXPECT_EQ(query_rows(f.app.db(),
                       "SELECT job_id, run_id, level, message FROM backup_logs "
                       "WHERE message LIKE 'Sauvegarde planifiée%' ORDER BY id"),
            (Json{{job, nullptr, "error", failure}, {job, nullptr, "error", failure}}));
  // Only a success moves the next start, so the job is still due at the second pass.
  EXPECT_EQ(story(recorder), (std::vector<std::string>{"started 1 Photos", "finished 1 failed",
                                                       "started 1 Photos", "finished 1 failed"}));
}

// The pattern is pasted between single quotes, so a quote inside it must be doubled by the caller.
Json log_count(BackupFixture& f, const std::string& like) {
  return query_value(f.app.db(),
                     "SELECT COUNT(*) FROM backup_logs WHERE message LIKE '" + like + "'");
}

// A job whose disk is gone is retried at every pass: the user hears of it once, again a day later
// with the count of attempts, and once more when it works again. A restart remembers the streak.
TEST(RunDueJobs, AFailingJobIsAnnouncedOnceThenRemindedDailyThenItsRecovery) {
  using Notices = std::vector<testing::FakeShell::Notification>;
  BackupFixture f;
  const int64_t job = create_due_job(f, "Photos");
  const fs::path source = f.dir / "Photos" / "source";
  fs::remove_all(source);
  const std::string message = "Le dossier à sauvegarder est introuvable : " + source.string() +
                              ". Le disque est peut-être débranché.";

  for (int pass = 0; pass < 4; ++pass) {
    run_due_jobs(f.app.state());
  }
  EXPECT_EQ(f.app.shell().notifications(),
            (Notices{{"Échec de sauvegarde", "Photos : " + message}}));
  // The journal still tells every attempt.
  EXPECT_EQ(log_count(f, "Sauvegarde planifiée échouée : %"), 4);
  // These are the run's own lines. The scheduler's lines hold the same text after a prefix, so
  // this pattern, anchored at the start, does not count them.
  EXPECT_EQ(log_count(f, "Le dossier à sauvegarder est introuvable%"), 4);

  {
    // Shell, events, runtime and state are all new and only the database file is shared, so the
    // silence below can come only from the streak stored there.
    testing::FakeShell shell;
    EventBus events;
    Runtime runtime(2, 2);
    AppState restarted(testing::open_test_database(f.app.database_file()), AppSettings{}, shell,
                       events, runtime);
    run_due_jobs(restarted);
    EXPECT_TRUE(shell.notifications().empty());
    // The state is declared after the runtime and so destroyed before it; joining the threads here
    // means none can still be using it then.
    runtime.stop();
  }
  // Four failures before the restart and one after it.
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs WHERE status = 'failed'"), 5);

  // A day after the notice, one reminder with the count, then silence again.
  exec_sql(f.app.db(),
           "UPDATE backup_jobs SET failure_streak_length_ms = 7200000, "
           "failure_notified_length_ms = 7200000, failure_streak_seen_at = '" +
               format_timestamp(now_utc() - std::chrono::hours(24)) + "'");
  // The stored streak is 2 h long (7200000 ms) and was last seen 24 h ago. This failure, the
  // sixth, extends it to 26 h, the "1 jour 2 h" of the reminder, and 24 h past the last notice.
  // The second pass adds next to nothing, so it stays quiet.
  run_due_jobs(f.app.state());
  run_due_jobs(f.app.state());
  const Notices reminded{
      {"Échec de sauvegarde", "Photos : " + message},
      {"Échec de sauvegarde", "Photos : " + message + " 6 tentatives échouées en 1 jour 2 h."}};
  EXPECT_EQ(f.app.shell().notifications(), reminded);

  // Writing the file also brings the folder back. Seven attempts have failed by now: four, one
  // after the restart, and two around the reminder.
  write_file(source / "a.txt", "back");
  run_due_jobs(f.app.state());
  Notices recovered = reminded;
  recovered.push_back({"Sauvegarde rétablie",
                       "Photos : la sauvegarde fonctionne de nouveau après 1 jour 2 h d'échecs "
                       "(7 tentatives échouées)."});
  EXPECT_EQ(f.app.shell().notifications(), recovered);
  EXPECT_EQ(query_rows(f.app.db(),
                       "SELECT failure_streak_runs, failure_streak_since, failure_notified_at "
                       "FROM backup_jobs WHERE id = " +
                           std::to_string(job)),
            (Json{{0, nullptr, nullptr}}));
}

TEST(RunDueJobs, SkipsARunningJobWithoutATrace) {
  BackupFixture f;
  const int64_t job = create_due_job(f, "Photos");
  // An entry put in by hand stands for a run under way. The job is due in every other respect, so
  // this entry alone keeps it from starting.
  ASSERT_TRUE(f.app.state().runs.try_insert(job, {std::make_shared<std::atomic<bool>>(false), 0}));
  const Json logs_before = f.logs();
  EventRecorder recorder(f.app.events());

  run_due_jobs(f.app.state());
  EXPECT_EQ(run_due_jobs_now(f.app.state()), 0);
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(f.logs(), logs_before);
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs"), 0);
  // No real run exists that would take the entry out at its end.
  f.app.state().runs.remove(job);
}

TEST(RunDueJobsNow, CountsTheRunsThatEndedWithoutError) {
  BackupFixture f;
  create_due_job(f, "Documents");
  create_due_job(f, "Photos");
  fs::remove_all(f.dir / "Photos" / "source");
  EventRecorder recorder(f.app.events());

  // Photos has the higher id and fails first; the answer is 1 only if the pass goes on to
  // Documents.
  EXPECT_EQ(f.app.answer("run_due_jobs_now"), 1);
  EXPECT_EQ(query_rows(f.app.db(), "SELECT job_id, status FROM backup_runs ORDER BY id"),
            (Json{{2, "failed"}, {1, "success"}}));
  // The runs emit events of their own, such as backup-finished, so names are compared instead of
  // expecting an empty list.
  for (const auto& event : recorder.events()) {
    EXPECT_NE(event.name, "scheduled-run-started");
  }
  EXPECT_EQ(query_value(f.app.db(),
                        "SELECT COUNT(*) FROM backup_logs "
                        "WHERE message LIKE 'Sauvegarde planifiée échouée%'"),
            0);
}

TEST(RunDueJobsNow, DoesNothingWhenTheSchedulerIsOff) {
  AppSettings off;
  off.scheduler_enabled = false;
  BackupFixture f(off);
  create_due_job(f, "Photos");
  EventRecorder recorder(f.app.events());

  run_due_jobs(f.app.state());
  EXPECT_TRUE(recorder.events().empty());
  // Without reading the jobs: an unreadable table changes nothing.
  exec_sql(f.app.db(), "ALTER TABLE backup_jobs RENAME TO backup_jobs_elsewhere");
  EXPECT_EQ(f.app.answer("run_due_jobs_now"), 0);
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs"), 0);

  {
    // The block ends before the command is called, so the lock is not held while the command reads
    // the settings.
    std::unique_lock lock(f.app.state().settings_lock);
    f.app.state().settings.scheduler_enabled = true;
  }
  // With the switch on, the renamed table does make the command fail, which proves that the 0
  // above came from the switch and not from an empty list.
  EXPECT_EQ(f.app.call("run_due_jobs_now").body["code"], "database");
}

TEST(SchedulerLoop, StartsADueJobAtItsFirstPassAndStopsWhenAsked) {
  BackupFixture f;
  const int64_t job = create_due_job(f, "Photos");
  auto loop = SchedulerLoop::start(f.app.state(),
                                   {std::chrono::milliseconds(50), std::chrono::milliseconds(50)});

  // The deadline only bounds the polling; if it passes, the comparison after the loop reports the
  // failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs WHERE status = 'success'") !=
             1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(query_rows(f.app.db(), "SELECT job_id, trigger_source, status FROM backup_runs"),
            (Json{{job, "schedule", "success"}}));
  // Later passes leave the job alone until tomorrow's slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs"), 1);

  loop->stop();
  // stop() only posts to the strand, and a pass under way goes on. Without this pause a last pass
  // could still pick up the job created next.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  create_due_job(f, "Documents");
  // Eight times the 50 ms wait, enough for a loop still alive to start Documents.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs"), 1);
}

TEST(SchedulerLoop, APassEndingInAnExceptionIsLoggedAndTheLoopGoesOn) {
  BackupFixture f;
  const int64_t job = create_due_job(f, "Photos");
  // The bus drops a listener's standard exceptions; anything else escapes the pass.
  std::atomic<int> throws_left{2};
  const uint64_t listener = f.app.events().subscribe([&](std::string_view name, const Json&) {
    // fetch_sub answers the value before the subtraction: 2 and 1 throw, 0 and below do not, so
    // the third pass gets through. Other events are not counted, as the name is tested first.
    if (name == "scheduled-run-started" && throws_left.fetch_sub(1) > 0) {
      // An int is not a std::exception, so it ends in the catch-all branch of guarded_pass, hence
      // "erreur inconnue" in the warning.
      throw 42;
    }
  });
  auto loop = SchedulerLoop::start(f.app.state(),
                                   {std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs WHERE status = 'success'") !=
             1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  loop->stop();
  // The event is emitted before start_run, so the two interrupted passes left no run behind.
  EXPECT_EQ(query_rows(f.app.db(), "SELECT job_id, status FROM backup_runs"),
            (Json{{job, "success"}}));
  const testing::FakeShell::Warning interrupted{
      "kesto_backup_lib::app::scheduler", "passage du planificateur interrompu : erreur inconnue"};
  EXPECT_EQ(f.app.shell().warnings(),
            (std::vector<testing::FakeShell::Warning>{interrupted, interrupted}));
  // The listener refers to throws_left, which is destroyed before the fixture and its bus, so it
  // must be gone before the test returns.
  f.app.events().unsubscribe(listener);
}

// A loop that is never stopped goes with the runtime, as at the end of the process.
TEST(SchedulerLoop, EndsWithTheRuntimeWhileWaiting) {
  BackupFixture f;
  // The returned pointer is dropped at once; the handlers holding self keep the loop alive. The
  // short sleep lets the posted wait reach the timer.
  SchedulerLoop::start(f.app.state(), {std::chrono::hours(1), std::chrono::hours(1)});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Returns without waiting for the timer, which has an hour to go, because stopping the
  // io_context leaves pending handlers unrun.
  f.app.runtime().stop();
}

// A success recorded while the clock ran years ahead: the job is not put off for years, its next
// start stays put from one pass to the next, and a warning says why.
TEST(ReferenceInstant, ASuccessStampedInTheFutureCountsAsNow) {
  // Fixes the local time shown in the warning: midnight UTC on 15 January 2040 is 01:00 in Paris,
  // where winter time is one hour ahead.
  const testing::ScopedEnv paris("TZ", "Europe/Paris");
  BackupFixture f;
  write_file(f.source / "a.txt", "a");
  const int64_t job =
      f.create_job("Horaire", "incremental", {{"frequency", "hourly"}, {"hour", 0}, {"minute", 0}});
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  exec_sql(f.app.db(), "UPDATE backup_runs SET finished_at = '2040-01-15T00:00:00+00:00'");
  const auto stored = load_job(f.app.db(), job);
  ASSERT_TRUE(stored.has_value());

  const Instant before = now_utc();
  // Clock readings taken before and after enclose the answer, which shows that the present was
  // used and not 2040.
  const Instant first = reference_instant(f.app.db(), *stored);
  EXPECT_GE(first, before);
  EXPECT_LE(first, now_utc());
  const auto next = next_run_at(f.app.db(), *stored);
  ASSERT_TRUE(next.has_value());
  // An hourly job counted from now starts within the hour; counted from the stored date it would
  // wait for years.
  EXPECT_LE(*next - before, std::chrono::hours(1));
  // Lets the clock move on, so that an answer taken afresh from it would differ from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(reference_instant(f.app.db(), *stored), first);
  // Two calls of reference_instant and one of next_run_at leave a single warning. The doubled
  // quote is SQL's way of writing one apostrophe.
  EXPECT_EQ(query_value(f.app.db(),
                        "SELECT COUNT(*) FROM backup_logs WHERE level = 'warning' AND message "
                        "= 'La dernière sauvegarde réussie est datée du 15 janv. 2040 à 01:00, "
                        "dans le futur : l''horloge était sans doute en avance. Cette date est "
                        "prise pour maintenant pour la planification.'"),
            1);
}

}  // namespace
}  // namespace kesto
