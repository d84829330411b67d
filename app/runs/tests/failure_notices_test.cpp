// How the end of a run reaches the desktop: a job that keeps failing (runs started by hand, the
// notification settings, a streak that cannot be read, a clock set back, a streak kept from an
// earlier version), the successes of each trigger, and the durations that the notices write.
#include <gtest/gtest.h>

#include "app/db/migrations.h"
#include "app/runs/failure_streak_internal.h"
#include "app/runs/tests/backup_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::BackupFixture;
using testing::exec_sql;
using testing::FakeShell;
using testing::query_rows;
using testing::TempDir;
using testing::write_file;
using Notices = std::vector<FakeShell::Notification>;

// Two failed runs by hand, then a successful one.
Notices notices_of_two_failures_then_a_success(BackupFixture& f) {
  const int64_t job = f.create_job("Photos");
  fs::remove_all(f.source);
  EXPECT_EQ(f.run(job).body["code"], "source_not_found");
  EXPECT_EQ(f.run(job).body["code"], "source_not_found");
  write_file(f.source / "a.txt", "a");
  EXPECT_EQ(f.run(job).body["status"], "success");
  return f.app.shell().notifications();
}

std::string missing_source(const BackupFixture& f) {
  return "Le dossier à sauvegarder est introuvable : " + f.source.string() +
         ". Le disque est peut-être débranché.";
}

TEST(FailureNotices, ARunStartedByHandAlwaysGetsItsAnswer) {
  BackupFixture f;
  const std::string message = missing_source(f);
  EXPECT_EQ(notices_of_two_failures_then_a_success(f),
            (Notices{{"Échec de sauvegarde", "Photos : " + message},
                     {"Échec de sauvegarde",
                      "Photos : " + message + " 2 tentatives échouées en moins d'une minute."},
                     {"Sauvegarde rétablie",
                      "Photos : la sauvegarde fonctionne de nouveau après moins d'une minute "
                      "d'échecs (2 tentatives échouées)."}}));
}

TEST(FailureNotices, FollowTheNotificationSettings) {
  struct Case {
    bool on_failure;
    bool on_success;
    size_t notices;  // only the recovery can be left, told when a setting asks for it
  };
  for (const Case c : {Case{false, true, 1}, Case{false, false, 0}, Case{true, false, 3}}) {
    SCOPED_TRACE(std::to_string(c.on_failure) + std::to_string(c.on_success));
    AppSettings settings;
    settings.notify_on_failure = c.on_failure;
    settings.notify_on_success = c.on_success;
    BackupFixture f(settings);
    const Notices notices = notices_of_two_failures_then_a_success(f);
    ASSERT_EQ(notices.size(), c.notices);
    if (c.notices > 0) {
      EXPECT_EQ(notices.back().title, "Sauvegarde rétablie");
    }
    // The streak is counted whatever the settings, and a success ends it.
    EXPECT_EQ(testing::query_value(f.app.db(), "SELECT failure_streak_runs FROM backup_jobs"), 0);
  }
}

// Without its streak a failure is told each time, rather than not at all.
TEST(FailureNotices, AStreakThatCannotBeKeptLeavesEveryFailureTold) {
  BackupFixture f;
  const int64_t job = f.create_job("Photos");
  fs::remove_all(f.source);
  exec_sql(f.app.db(), "ALTER TABLE backup_jobs RENAME COLUMN failure_streak_runs TO elsewhere");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(start_run(f.app.state(), job, TriggerSource::schedule).error().code,
              "source_not_found");
  }
  EXPECT_EQ(f.app.shell().notifications(),
            Notices(3, {"Échec de sauvegarde", "Photos : " + missing_source(f)}));
}

// A success of each trigger, under each pair of success settings, after no streak, a streak the
// user was told of, or one kept quiet (its failures not notified).
TEST(SuccessNotices, FollowTheTriggerTheSettingsAndTheStreak) {
  enum class Before { nothing, told_streak, quiet_streak };
  struct Case {
    TriggerSource trigger;
    bool on_success;
    bool every_success;
    Before before;
    const char* title;  // the notice, or "" for none
  };
  using enum TriggerSource;
  const Case cases[] = {
      {manual, true, false, Before::nothing, "Sauvegarde terminée"},
      {manual, false, true, Before::nothing, ""},
      {schedule, true, false, Before::nothing, ""},
      {schedule, true, true, Before::nothing, "Sauvegarde terminée"},
      {schedule, false, true, Before::nothing, ""},
      {watch, true, false, Before::nothing, ""},
      {watch, true, true, Before::nothing, "Sauvegarde terminée"},
      {schedule, false, false, Before::told_streak, "Sauvegarde rétablie"},
      {watch, true, false, Before::told_streak, "Sauvegarde rétablie"},
      {manual, false, false, Before::told_streak, "Sauvegarde rétablie"},
      {schedule, true, false, Before::quiet_streak, "Sauvegarde rétablie"},
      {schedule, false, true, Before::quiet_streak, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(trigger_name(c.trigger)) + " " + std::to_string(c.on_success) +
                 std::to_string(c.every_success) + " " + std::to_string(int(c.before)));
    AppSettings settings;
    settings.notify_on_success = c.on_success;
    settings.notify_every_success = c.every_success;
    BackupFixture f(settings);
    write_file(f.source / "a.txt", "a");
    const int64_t job = f.create_job("Photos");
    if (c.before != Before::nothing) {
      const Instant failed = now_utc() - std::chrono::hours(2);
      ASSERT_TRUE(failure_streak::add_failure(f.app.db(), job, failed));
      if (c.before == Before::told_streak) {
        ASSERT_TRUE(failure_streak::mark_notified(f.app.db(), job, failed));
      }
    }
    ASSERT_TRUE(start_run(f.app.state(), job, c.trigger));
    const Notices notices = f.app.shell().notifications();
    ASSERT_EQ(notices.size(), c.title[0] == '\0' ? 0u : 1u);
    if (!notices.empty()) {
      EXPECT_EQ(notices[0].title, c.title);
    }
  }
}

TEST(SuccessNotices, GroupTheDigitsOfTheirCounts) {
  BackupFixture f;
  for (int i = 0; i < 1000; ++i) {
    write_file(f.source / ("f" + std::to_string(i)), "x");
  }
  const int64_t job = f.create_job("Photos");
  ASSERT_EQ(f.run(job).body["status"], "success");
  const Notices notices = f.app.shell().notifications();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, "Photos : 1\u202F000 fichier(s) copié(s).");
}

// Failed runs every five minutes, as the scheduler retries a failing job, for thirty hours, the
// clock set back a day after ten of them; then a success. The streak is driven as the end of each
// run drives it, with the clock that the test sets.
TEST(FailureStreak, AClockSetBackADayNeitherDelaysTheReminderNorShortensTheStreak) {
  using std::chrono::hours;
  using std::chrono::minutes;
  TempDir dir;
  const DbPool db = testing::open_test_database(dir / "backup_app.sqlite3");
  exec_sql(db,
           "INSERT INTO backup_jobs (id, name, source_path, destination_path, backup_type, "
           "created_at) VALUES (1, 'Photos', '/a', '/b', 'full', 't')");
  const Instant start = Instant{date::sys_days{date::year{2027} / 5 / 10}};
  const auto wall_clock = [&](minutes real) {
    return start + real - (real > hours(10) ? hours(24) : hours(0));
  };
  std::vector<std::pair<minutes, std::string>> notices;
  for (minutes real{0}; real <= hours(30); real += minutes(5)) {
    const Instant now = wall_clock(real);
    const auto streak = failure_streak::add_failure(db, 1, now);
    ASSERT_TRUE(streak);
    if (failure_streak::deserves_notice(*streak, false)) {
      notices.emplace_back(real, failure_streak::failure_text("Photos", "Disque plein.", *streak));
      ASSERT_TRUE(failure_streak::mark_notified(db, 1, now));
    }
  }
  // Only the five minutes across the change are lost.
  const std::vector<std::pair<minutes, std::string>> expected = {
      {minutes(0), "Photos : Disque plein."},
      {hours(24) + minutes(5), "Photos : Disque plein. 290 tentatives échouées en 1 jour."},
  };
  EXPECT_EQ(notices, expected);

  const auto ended = failure_streak::end(db, 1, wall_clock(hours(30) + minutes(5)));
  ASSERT_TRUE(ended);
  EXPECT_EQ(failure_streak::recovery_text("Photos", *ended, 1500),
            "Photos : la sauvegarde fonctionne de nouveau après 1 jour 6 h d'échecs (361 "
            "tentatives échouées). 1\u202F500 fichier(s) non sauvegardé(s).");
  EXPECT_EQ(query_rows(db,
                       "SELECT failure_streak_runs, failure_streak_seen_at, "
                       "failure_streak_length_ms, failure_notified_at, "
                       "failure_notified_length_ms FROM backup_jobs"),
            (Json{{0, nullptr, 0, nullptr, 0}}));
}

// A streak under way when the program is updated goes on with its length from its start and its
// reminder a day after its last notice.
TEST(FailureStreak, AStreakKeptByAnEarlierVersionGoesOn) {
  TempDir dir;
  auto opened = DbPool::open((dir / "backup_app.sqlite3").string());
  ASSERT_TRUE(opened);
  const DbPool& db = *opened;
  const auto migrate = [&](size_t count) {
    auto connection = db.acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(run_migrations(**connection, std::span(compiled_migrations()).first(count)));
  };
  migrate(10);
  // Told when the streak was an hour old; one job still silent.
  exec_sql(db,
           "INSERT INTO backup_jobs (id, name, source_path, destination_path, backup_type, "
           "created_at, failure_streak_runs, failure_streak_since, failure_notified_at) VALUES "
           "(1, 'a', '/a', '/b', 'full', 't', 3, '2027-05-10T00:00:00+00:00', "
           "'2027-05-10T01:00:00+00:00'), (2, 'b', '/c', '/d', 'full', 't', 0, NULL, NULL)");
  migrate(compiled_migrations().size());

  const Instant start = Instant{date::sys_days{date::year{2027} / 5 / 10}};
  const auto early = failure_streak::add_failure(db, 1, start + std::chrono::hours(24));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->failed_runs, 4);
  EXPECT_EQ(early->length, std::chrono::hours(24));
  EXPECT_FALSE(failure_streak::deserves_notice(*early, false));
  const auto due = failure_streak::add_failure(db, 1, start + std::chrono::hours(25));
  ASSERT_TRUE(due);
  EXPECT_TRUE(failure_streak::deserves_notice(*due, false));
  EXPECT_EQ(failure_streak::failure_text("a", "Disque plein.", *due),
            "a : Disque plein. 5 tentatives échouées en 1 jour 1 h.");

  const auto first = failure_streak::add_failure(db, 2, start);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->failed_runs, 1);
  EXPECT_TRUE(failure_streak::deserves_notice(*first, false));
}

TEST(FrenchDuration, CountsToTheMinute) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {seconds(-5), "moins d'une minute"},
      {seconds(0), "moins d'une minute"},
      {seconds(59), "moins d'une minute"},
      {seconds(60), "1 min"},
      {minutes(59) + seconds(59), "59 min"},
      {hours(1), "1 h"},
      {hours(1) + minutes(5), "1 h 5 min"},
      {hours(23) + minutes(59), "23 h 59 min"},
      {hours(24), "1 jour"},
      {hours(24) + minutes(59), "1 jour"},
      {hours(26), "1 jour 2 h"},
      {hours(49) + minutes(30), "2 jours 1 h"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(failure_streak::french_duration(duration), text) << duration.count();
  }
}

}  // namespace
}  // namespace kesto
