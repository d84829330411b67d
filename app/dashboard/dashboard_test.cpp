/*
 * Checks the dashboard at three levels: the pure rules that turn a job's facts into a health
 * state, the overview built from job and run rows, and the activity series that groups runs by
 * local day. The database tests write rows with direct SQL into a TestApp, then call the function
 * with a fixed instant and, for the series, a chosen time zone, so results do not depend on the
 * machine. Calls through app.answer go through the command and its real clock, so they check only
 * what does not move with time.
 */
#include "app/dashboard/dashboard.h"
#include "core/backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using testing::exec_sql;
using testing::query_value;
using testing::TempDir;
using testing::TestApp;

// Throws when the text is not a timestamp, so a typing error in a test's date stops that test
// instead of giving it a wrong instant.
Instant at(const char* text) {
  return parse_timestamp(text).value();
}

const Instant kNow = at("2025-06-10T12:00:00+00:00");

// Gives the text form stored in the run rows. Ages count back from kNow, so before_now(hours(2))
// is 10:00 UTC on 2025-06-10.
std::string before_now(seconds age) {
  return format_timestamp(kNow - age);
}

// Most cases satisfy several states at once and so fix their precedence: a missing folder beats a
// failure, a failure beats a mass overwrite, that beats incomplete and stale, and stale beats the
// watch limit. Moving a check in job_health should break one of these rows.
TEST(JobHealth, TheFirstStateThatAppliesWins) {
  const auto week = seconds(604800);
  struct Case {
    const char* what;
    JobFacts facts;
    JobHealth expected;
  };
  // The facts are filled by position, so reordering the members of JobFacts changes the meaning of
  // these rows, sometimes without a compile error. Rows that stop early leave the remaining
  // members at their defaults. A canceled newest run is not a state of its own: the age of the
  // last success decides, healthy at 48 hours and stale at 8 days.
  const Case cases[] = {
      {"folder gone, last run failed",
       {false, true, before_now(hours(1)), "failed", 0, std::nullopt},
       JobHealth::unavailable},
      {"source gone from its disk",
       {true, true, before_now(hours(1)), "success", 0, std::nullopt, false},
       JobHealth::unavailable},
      {"only run failed",
       {true, false, std::nullopt, "failed", 0, std::nullopt},
       JobHealth::failed},
      {"first run still going",
       {true, false, std::nullopt, "running", 0, std::nullopt},
       JobHealth::never_run},
      {"no run at all",
       {true, false, std::nullopt, std::nullopt, 0, std::nullopt},
       JobHealth::never_run},
      {"newest run failed",
       {true, true, before_now(hours(1)), "failed", 0, std::nullopt},
       JobHealth::failed},
      {"failed before stale",
       {true, true, before_now(week * 3), "failed", 0, std::nullopt},
       JobHealth::failed},
      {"success exactly a week old",
       {true, true, before_now(week), "success", 0, std::nullopt},
       JobHealth::healthy},
      {"success a week and a second old",
       {true, true, before_now(week + seconds(1)), "success", 0, std::nullopt},
       JobHealth::stale},
      {"canceled after a recent success",
       {true, true, before_now(hours(48)), "canceled", 0, std::nullopt},
       JobHealth::healthy},
      {"canceled after an old success",
       {true, true, before_now(hours(24 * 8)), "canceled", 0, std::nullopt},
       JobHealth::stale},
      {"end that does not read",
       {true, true, "hier", "success", 0, std::nullopt},
       JobHealth::healthy},
      {"success without an end",
       {true, true, std::nullopt, "success", 0, std::nullopt},
       JobHealth::healthy},
      {"newest run saved some files",
       {true, true, before_now(hours(1)), "success", 2, std::nullopt},
       JobHealth::incomplete},
      {"files failed before a failure",
       {true, true, before_now(hours(1)), "failed", 2, std::nullopt},
       JobHealth::failed},
      {"watch beyond the limit",
       {true, true, before_now(hours(1)), "success", 0, "limite"},
       JobHealth::watch_incomplete},
      {"stale before the watch",
       {true, true, before_now(week * 2), "success", 0, "limite"},
       JobHealth::stale},
      {"newest run replaced most files",
       {true, true, before_now(hours(1)), "success", 0, std::nullopt, true, 60, 100},
       JobHealth::mass_overwrite},
      {"mass overwrite before incomplete and stale",
       {true, true, before_now(week * 2), "success", 3, "limite", true, 60, 100},
       JobHealth::mass_overwrite},
      {"a failed run after it",
       {true, true, before_now(hours(1)), "failed", 0, std::nullopt, true, 60, 100},
       JobHealth::failed},
      {"a canceled run after it",
       {true, true, before_now(hours(1)), "canceled", 0, std::nullopt, true, 60, 100},
       JobHealth::healthy},
      {"disk gone after it",
       {false, true, before_now(hours(1)), "success", 0, std::nullopt, true, 60, 100},
       JobHealth::unavailable},
      {"every file filtered out",
       {true, true, before_now(hours(1)), "success", 0, std::nullopt, true, 0, 0, 12, true},
       JobHealth::nothing_saved},
      {"an empty source",
       {true, true, before_now(hours(1)), "success", 0, std::nullopt, true, 0, 0, 0, true},
       JobHealth::nothing_saved},
      {"a later failure first",
       {true, true, before_now(hours(1)), "failed", 0, std::nullopt, true, 0, 0, 12, true},
       JobHealth::failed},
  };
  // Comparing names rather than enum values makes a failure print readable states, and c.what
  // tells which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(health_name(job_health(c.facts, kNow)), health_name(c.expected)) << c.what;
  }
}

// Both conditions must hold: at least 50 files overwritten, and strictly more than half of the
// files scanned.
TEST(JobHealth, AMassOverwriteIsFiftyFilesAndMoreThanHalfOfTheScan) {
  struct Case {
    uint64_t overwritten;
    uint64_t scanned;
    bool mass;
  };
  // 49 of 50 is nearly everything but misses the minimum. 50 of 99 passes since twice 50 is 100,
  // while 50 of 100 is exactly half and does not. The UINT64_MAX row guards the arithmetic:
  // doubling the count in 64 bits would wrap to UINT64_MAX - 1, which is below the scan, and
  // wrongly answer false.
  const Case cases[] = {
      {49, 50, false},       {50, 50, true},
      {50, 99, true},        {50, 100, false},
      {51, 101, true},       {50, 101, false},
      {0, 0, false},         {1'000, 1'999, true},
      {1'000, 2'000, false}, {UINT64_MAX, UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_mass_overwrite(c.overwritten, c.scanned), c.mass)
        << c.overwritten << " of " << c.scanned;
  }
}

// A job row written directly, so that its destination may be missing.
int64_t insert_job(TestApp& app, const std::string& name, const fs::path& destination,
                   const std::string& extra_columns = "", const std::string& extra_values = "") {
  // The values are pasted into the SQL text, so a name or path with a single quote would break the
  // statement. extra_columns and extra_values must each begin with a comma and name the same
  // number of columns and values.
  exec_sql(app.db(),
           "INSERT INTO backup_jobs (name, source_path, destination_path, backup_type, created_at" +
               extra_columns + ") VALUES ('" + name + "', '/src', '" + destination.string() +
               "', 'full', '2025-06-01T00:00:00+00:00'" + extra_values + ")");
  // The row just inserted has the highest id, as nothing else adds jobs in between.
  return query_value(app.db(), "SELECT MAX(id) FROM backup_jobs").get<int64_t>();
}

void insert_run(TestApp& app, int64_t job, const std::string& status, const std::string& started,
                const std::string& finished, int64_t bytes_copied = 0) {
  // files_scanned is fixed at 1 because a newest run that scanned nothing counts as having kept
  // nothing, which would turn the healthy jobs of these tests into nothing_saved. Insert a job's
  // runs oldest first: the newest run is the one with the highest id, whatever its started_at.
  exec_sql(app.db(),
           "INSERT INTO backup_runs (job_id, status, started_at, finished_at, bytes_copied, "
           "files_scanned) VALUES (" +
               std::to_string(job) + ", '" + status + "', '" + started + "', '" + finished + "', " +
               std::to_string(bytes_copied) + ", 1)");
}

// The list is grouped by state, not by insertion: never_run, failed, unavailable, then stale. The
// healthy job is left out of it but still counts in jobs_total.
TEST(DashboardOverview, ListsTheJobsThatNeedAttentionInItsOrder) {
  TestApp app;
  TempDir disk;
  const auto recent = before_now(hours(2));
  const auto old = before_now(hours(24 * 10));

  const int64_t never_first = insert_job(app, "jamais 1", disk.path());
  const int64_t failed = insert_job(app, "échouée", disk.path());
  insert_run(app, failed, "success", old, old);
  insert_run(app, failed, "failed", recent, recent);
  // Its only run failed, yet the missing folder decides the state. The missing folder of "jamais
  // 2" below does not, because that job has no run yet.
  const int64_t unavailable = insert_job(app, "débranchée", disk / "usb");
  insert_run(app, unavailable, "failed", recent, recent);
  const int64_t stale = insert_job(app, "ancienne", disk.path());
  insert_run(app, stale, "success", old, old);
  const int64_t healthy = insert_job(app, "à jour", disk.path());
  insert_run(app, healthy, "success", recent, recent);
  // Its folder does not exist yet, the folder above it does: the first run makes it.
  const int64_t never_second = insert_job(app, "jamais 2", disk / "nouveau");

  const Json overview = dashboard_overview(app.state(), kNow).value();
  // The expected keys are not in alphabetical order, so this also checks that the answer keeps the
  // order in which its fields were added.
  std::vector<std::string> keys;
  for (const auto& [key, value] : overview.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"jobs_total", "jobs_enabled", "jobs_watching",
                                            "pending_files", "running_job_ids", "bytes_copied_7d",
                                            "runs_7d", "failures_7d", "storage", "attention",
                                            "next_run_at"}));
  // Within never_run the job added later comes first. The failed job still reports its ten-day-old
  // success, since last_success_at comes from a separate lookup and not from the newest run.
  const Json expected = Json::array({
      {{"job_id", never_second},
       {"job_name", "jamais 2"},
       {"state", "never_run"},
       {"last_success_at", nullptr},
       {"message", "Cette tâche n'a jamais été sauvegardée. Le dossier " +
                       (disk / "nouveau").string() + " sera créé par la première sauvegarde."}},
      {{"job_id", never_first},
       {"job_name", "jamais 1"},
       {"state", "never_run"},
       {"last_success_at", nullptr},
       {"message", "Cette tâche n'a jamais été sauvegardée."}},
      {{"job_id", failed},
       {"job_name", "échouée"},
       {"state", "failed"},
       {"last_success_at", old},
       {"message", "La dernière sauvegarde a échoué."}},
      {{"job_id", unavailable},
       {"job_name", "débranchée"},
       {"state", "unavailable"},
       {"last_success_at", nullptr},
       {"message", "Le dossier " + (disk / "usb").string() +
                       " est introuvable : le disque est peut-être débranché."}},
      {{"job_id", stale},
       {"job_name", "ancienne"},
       {"state", "stale"},
       {"last_success_at", old},
       {"message", "Aucune sauvegarde réussie depuis plus de 7 jours."}},
  });
  EXPECT_EQ(overview["attention"], expected);
  EXPECT_EQ(overview["jobs_total"], 6);
  // Destinations are counted once per folder, not per job: four jobs share disk.path() and give 1.
  EXPECT_EQ(overview["storage"]["destinations_online"], 1);
  EXPECT_EQ(overview["storage"]["destinations_offline"], 2);  // usb, and nouveau not made yet
}

// Only while the mass overwrite is the job's newest run: any later run, even a canceled one, ends
// the item.
TEST(DashboardOverview, ListsAMassOverwriteWhileItIsTheNewestRun) {
  TestApp app;
  TempDir disk;
  const auto earlier = before_now(hours(3));
  const auto recent = before_now(hours(2));
  // Writes the overwritten and scanned counts that insert_run does not take, and uses one instant
  // for both start and end. As with insert_run, the order of the calls decides which run is the
  // newest.
  const auto run = [&](int64_t job, const char* status, const std::string& at, int overwritten,
                       int scanned) {
    exec_sql(app.db(),
             "INSERT INTO backup_runs (job_id, status, started_at, finished_at, "
             "files_overwritten, files_scanned) VALUES (" +
                 std::to_string(job) + ", '" + status + "', '" + at + "', '" + at + "', " +
                 std::to_string(overwritten) + ", " + std::to_string(scanned) + ")");
  };
  const int64_t unavailable = insert_job(app, "débranchée", disk / "usb");
  run(unavailable, "success", recent, 0, 10);
  // 180 of 200 files is above both the minimum of 50 and half of the scan, so this job is listed.
  // The next two jobs have the same run, but followed by another one.
  const int64_t mass = insert_job(app, "chiffrée", disk.path());
  run(mass, "success", earlier, 0, 200);
  run(mass, "success", recent, 180, 200);
  const int64_t followed = insert_job(app, "suivie", disk.path());
  run(followed, "success", earlier, 180, 200);
  run(followed, "success", recent, 0, 200);
  const int64_t canceled = insert_job(app, "interrompue", disk.path());
  run(canceled, "success", earlier, 180, 200);
  // This canceled run scanned nothing, yet the job is not reported as nothing_saved: it stays
  // healthy through its success three hours before kNow.
  run(canceled, "canceled", recent, 0, 0);
  // 49 of 60 is well over half, so only the minimum of 50 files keeps this job off the list.
  const int64_t below = insert_job(app, "sous le seuil", disk.path());
  run(below, "success", recent, 49, 60);
  const int64_t failed = insert_job(app, "échouée", disk.path());
  run(failed, "success", earlier, 0, 10);
  run(failed, "failed", recent, 0, 0);

  // Three of the six jobs remain: failed, mass_overwrite, unavailable. The failed job was inserted
  // last and the unavailable one first, which shows that the state ranks before the id.
  const Json attention = dashboard_overview(app.state(), kNow).value()["attention"];
  ASSERT_EQ(attention.size(), 3u) << attention;
  EXPECT_EQ(attention[0]["job_id"], failed);
  EXPECT_EQ(attention[1], (Json{{"job_id", mass},
                                {"job_name", "chiffrée"},
                                {"state", "mass_overwrite"},
                                {"last_success_at", recent},
                                {"message",
                                 "180 fichiers modifiés d'un coup : vérifiez le dossier source. "
                                 "Les versions précédentes restent restaurables."}}));
  EXPECT_EQ(attention[2]["job_id"], unavailable);

  // A store that keeps no versions has none to restore: the message does not promise them.
  app.answer("update_settings", {{"payload", {{"keep_versions", false}}}});
  EXPECT_EQ(dashboard_overview(app.state(), kNow).value()["attention"][1]["message"],
            "180 fichiers modifiés d'un coup : vérifiez le dossier source.");
}

// The three jobs differ in one respect each: a daily schedule that is enabled, one that is
// disabled, and no schedule at all. The runs of all three count in the weekly figures, whether or
// not the job is enabled.
TEST(DashboardOverview, CountsJobsRunsOfTheLastSevenDaysAndTheNextStart) {
  TestApp app;
  TempDir disk;
  const std::string daily_at = ", schedule_frequency, schedule_hour, is_enabled";
  const int64_t enabled = insert_job(app, "a", disk.path(), daily_at, ", 'daily', 20, 1");
  const int64_t disabled = insert_job(app, "b", disk.path(), daily_at, ", 'daily', 3, 0");
  // Leaves is_enabled to the column's default, which counts as enabled: together with the first
  // job that gives jobs_enabled 2.
  const int64_t manual = insert_job(app, "c", disk.path());

  const auto week = seconds(604800);
  insert_run(app, enabled, "success", before_now(hours(1)), before_now(hours(1)), 100);
  insert_run(app, disabled, "failed", before_now(hours(30)), before_now(hours(30)), 20);
  insert_run(app, manual, "failed", before_now(week), before_now(week), 3);  // just inside
  // One second outside the window, because the bound is inclusive at exactly seven days. Its 4000
  // bytes are large enough to show at once in the sum if the window slips.
  insert_run(app, manual, "failed", before_now(week + seconds(1)), before_now(week), 4000);
  // Registers a run by hand, without starting a backup. It belongs to the disabled job, so
  // running_job_ids must not depend on is_enabled.
  ASSERT_TRUE(
      app.state().runs.try_insert(disabled, {std::make_shared<std::atomic<bool>>(false), 0}));

  Json overview = dashboard_overview(app.state(), kNow).value();
  EXPECT_EQ(overview["jobs_total"], 3);
  EXPECT_EQ(overview["jobs_enabled"], 2);
  EXPECT_EQ(overview["jobs_watching"], 0);
  EXPECT_EQ(overview["pending_files"], 0);
  EXPECT_EQ(overview["running_job_ids"], Json::array({disabled}));
  // 100 + 20 + 3, so bytes of failed runs count too.
  EXPECT_EQ(overview["bytes_copied_7d"], 123);
  EXPECT_EQ(overview["runs_7d"], 3);
  EXPECT_EQ(overview["failures_7d"], 2);
  // The disabled job would be due at 03:00, earlier than the enabled one at 20:00.
  const Json view = app.answer("get_backup_job", {{"jobId", enabled}});
  // Compared with the job's own view instead of a fixed text, since the instant of 20:00 local
  // time depends on the machine's zone.
  EXPECT_EQ(overview["next_run_at"], view["next_run_at"]);
  EXPECT_TRUE(view["next_run_at"].is_string());

  // The job that stays enabled has no schedule, so there is no next start and the field must be
  // null.
  exec_sql(app.db(), "UPDATE backup_jobs SET is_enabled = 0 WHERE id = " + std::to_string(enabled));
  overview = dashboard_overview(app.state(), kNow).value();
  EXPECT_EQ(overview["next_run_at"], nullptr);
  EXPECT_EQ(overview["jobs_enabled"], 1);

  // The command uses the current time instead of kNow, so the seven-day figures could differ here;
  // only values free of the clock are checked.
  const Json answer = app.answer("dashboard_overview");
  EXPECT_EQ(answer["jobs_total"], 3);
  EXPECT_EQ(answer["running_job_ids"], Json::array({disabled}));
  // Takes back the entry made by hand above, since no real run will end and remove it.
  app.state().runs.remove(disabled);
}

// The whole text is compared, which fixes the key order and the types as well: the sums over no
// runs are 0 and not null, used_percent is 0.0 despite a total of 0 bytes, and the lists are empty
// arrays.
TEST(DashboardOverview, WithoutJobsEverythingIsZero) {
  TestApp app;
  EXPECT_EQ(app.answer("dashboard_overview").dump(),
            R"({"jobs_total":0,"jobs_enabled":0,"jobs_watching":0,"pending_files":0,)"
            R"("running_job_ids":[],"bytes_copied_7d":0,"runs_7d":0,"failures_7d":0,)"
            R"("storage":{"total_bytes":0,"available_bytes":0,"used_bytes":0,"used_percent":0.0,)"
            R"("destinations_online":0,"destinations_offline":0},"attention":[],)"
            R"("next_run_at":null})");
}

std::vector<std::string> days_of(const Json& series) {
  std::vector<std::string> days;
  for (const auto& day : series) {
    days.push_back(day["day"].get<std::string>());
  }
  return days;
}

// The number of days is held between 2 and 180, with 14 when none is given, and today is the last
// of them. Days without runs are present with zeros, so the series has no gaps.
TEST(ActivitySeries, SpansTheAskedNumberOfLocalDays) {
  TestApp app;
  const auto* zone = date::locate_zone("America/New_York");
  const Instant now = at("2025-03-20T02:00:00+00:00");  // still the 19th in New York
  struct Case {
    std::optional<uint32_t> asked;
    size_t days;
    std::string first;
  };
  // The count includes today: 7 days ending on the 19th begin on the 13th. The 180-day rows reach
  // back across the clock changes of November and March, so stepping by 24 hours instead of by
  // calendar date could miss a day.
  const Case cases[] = {{std::nullopt, 14, "2025-03-06"},
                        {0, 2, "2025-03-18"},
                        {1, 2, "2025-03-18"},
                        {7, 7, "2025-03-13"},
                        {180, 180, "2024-09-21"},
                        {1000, 180, "2024-09-21"}};
  for (const auto& c : cases) {
    const Json series = activity_series(app.db(), c.asked, zone, now).value();
    // 99 only stands for "none asked" in the failure message.
    ASSERT_EQ(series.size(), c.days) << c.asked.value_or(99);
    EXPECT_EQ(series.front()["day"], c.first);
    EXPECT_EQ(series.back()["day"], "2025-03-19");
    EXPECT_EQ(series.back().dump(),
              R"({"day":"2025-03-19","bytes_copied":0,"files_copied":0,"runs":0,"failures":0,)"
              R"("failed_bytes_copied":0})");
  }
  const auto days = days_of(activity_series(app.db(), 3, zone, now).value());
  EXPECT_EQ(days, (std::vector<std::string>{"2025-03-17", "2025-03-18", "2025-03-19"}));

  // These go through the command, whose last day is the current one, so only the lengths can be
  // checked. A null argument behaves like a missing one.
  EXPECT_EQ(app.answer("activity_series").size(), 14u);
  EXPECT_EQ(app.answer("activity_series", {{"days", 1}}).size(), 2u);
  EXPECT_EQ(app.answer("activity_series", {{"days", 1000}}).size(), 180u);
  EXPECT_EQ(app.answer("activity_series", {{"days", nullptr}}).size(), 14u);
  // The argument is an unsigned number, so -1 is refused while decoding and is not raised to the
  // minimum as 0 is.
  EXPECT_EQ(app.call("activity_series", {{"days", -1}}).kind, CommandOutcome::Kind::refusal);
}

// The same rows are read in three zones, so a run must change its day with the zone while its
// figures stay the same.
TEST(ActivitySeries, PutsEachRunOnItsLocalDay) {
  TestApp app;
  const int64_t job = insert_job(app, "a", "/d");
  const auto run = [&](const char* started, const char* status, int64_t files, int64_t bytes) {
    exec_sql(app.db(),
             "INSERT INTO backup_runs (job_id, status, started_at, files_copied, bytes_copied) "
             "VALUES (" +
                 std::to_string(job) + ", '" + status + "', '" + started + "', " +
                 std::to_string(files) + ", " + std::to_string(bytes) + ")");
  };
  // New York is four hours behind UTC in this week; Tokyo nine ahead.
  run("2025-03-17T03:59:59+00:00", "success", 1, 1);   // 23:59:59 on the 16th in New York
  run("2025-03-17T04:00:00+00:00", "success", 2, 20);  // midnight of the 17th
  run("2025-03-18T03:30:00+00:00", "failed", 3, 300);  // 23:30 on the 17th
  // Negative counts are read as 0, and a canceled run counts as a run but not as a failure: New
  // York's 18th shows 1 run, 0 failures and 0 bytes.
  run("2025-03-18T14:30:00+00:00", "canceled", -5, -50);
  run("2025-03-19T12:00:00+00:00", "failed", 0, 0);
  // As text this sorts after any date that begins with a digit, so the query's started_at bound
  // lets it through. It then fails to parse, has no day, and must appear in no total.
  run("later than any date", "success", 9, 9);

  const Instant now = at("2025-03-19T20:00:00+00:00");
  const Json new_york =
      activity_series(app.db(), 3, date::locate_zone("America/New_York"), now).value();
  // The 17th holds the runs of 04:00 and 03:30 UTC: 20 + 300 = 320 bytes and 2 + 3 = 5 files, of
  // which the failed run copied 300 bytes. The run one second before midnight falls on the 16th,
  // outside the three days.
  EXPECT_EQ(new_york, Json::parse(R"([
      {"day":"2025-03-17","bytes_copied":320,"files_copied":5,"runs":2,"failures":1,
       "failed_bytes_copied":300},
      {"day":"2025-03-18","bytes_copied":0,"files_copied":0,"runs":1,"failures":0,
       "failed_bytes_copied":0},
      {"day":"2025-03-19","bytes_copied":0,"files_copied":0,"runs":1,"failures":1,
       "failed_bytes_copied":0}])"));

  // 23:30 on the 18th in Tokyo is 14:30 UTC on the same day; 03:30 UTC is 12:30 there.
  const Json tokyo = activity_series(app.db(), 3, date::locate_zone("Asia/Tokyo"), now).value();
  // At 20:00 UTC it is already 05:00 on the 20th in Tokyo, so the window moves forward a day and
  // the run of 04:00 UTC on the 17th drops out.
  EXPECT_EQ(tokyo, Json::parse(R"([
      {"day":"2025-03-18","bytes_copied":300,"files_copied":3,"runs":2,"failures":1,
       "failed_bytes_copied":300},
      {"day":"2025-03-19","bytes_copied":0,"files_copied":0,"runs":1,"failures":1,
       "failed_bytes_copied":0},
      {"day":"2025-03-20","bytes_copied":0,"files_copied":0,"runs":0,"failures":0,
       "failed_bytes_copied":0}])"));

  // A null zone means days in UTC. Both runs of the 18th, 03:30 and 14:30, then fall on the first
  // day.
  const Json utc = activity_series(app.db(), 2, nullptr, now).value();
  EXPECT_EQ(days_of(utc), (std::vector<std::string>{"2025-03-18", "2025-03-19"}));
  EXPECT_EQ(utc[0]["runs"], 2);
}

// The first day has no 00:00, so its start must be taken as the instant of the change, 04:00 UTC,
// which reads 01:00 local time. A conversion that insists on an existing local midnight would fail
// here.
TEST(ActivitySeries, ADayWhoseMidnightIsSkippedStillCountsFromItsFirstInstant) {
  TestApp app;
  const int64_t job = insert_job(app, "a", "/d");
  // Santiago moves its clocks from 00:00 to 01:00 on 2025-09-07 (UTC-4 to UTC-3).
  exec_sql(app.db(), "INSERT INTO backup_runs (job_id, status, started_at) VALUES (" +
                         std::to_string(job) + ", 'success', '2025-09-07T04:00:00+00:00'), (" +
                         std::to_string(job) + ", 'success', '2025-09-07T03:59:00+00:00')");
  const Json series = activity_series(app.db(), 2, date::locate_zone("America/Santiago"),
                                      at("2025-09-08T12:00:00+00:00"))
                          .value();
  EXPECT_EQ(days_of(series), (std::vector<std::string>{"2025-09-07", "2025-09-08"}));
  // The run at 04:00 UTC is the first instant of the 7th; the one at 03:59 is still 23:59 on the
  // 6th and stays out.
  EXPECT_EQ(series[0]["runs"], 1);
}

}  // namespace
}  // namespace kesto
