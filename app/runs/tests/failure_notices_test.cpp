// How the end of a run reaches the desktop when a job keeps failing: runs started by hand, the two
// notification settings, a streak that cannot be read, and the durations that the notices write.
#include <gtest/gtest.h>

#include "app/runs/failure_streak_internal.h"
#include "app/runs/tests/backup_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::BackupFixture;
using testing::exec_sql;
using testing::FakeShell;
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
