/*
 * Checks how the run history is read back: which runs list_runs and latest_run_for_job return, in
 * what order and in what shape. Rows are inserted straight into backup_runs, so the test chooses
 * ids, dates and counters and no backup takes place. Jobs are created first, so that the seeded
 * rows refer to jobs that exist.
 */
#include <gtest/gtest.h>

#include "app/runs/runs.h"
#include "app/runs/tests/backup_fixture.h"

namespace kesto {
namespace {

using testing::BackupFixture;
using testing::exec_sql;

// `count` finished runs of job 1, then `count` of job 2, interleaved by id: odd ids for job 1.
void seed_runs(BackupFixture& f, int count) {
  // 2 - (i % 2) gives job 1 for i = 1 and job 2 for i = 2; with a count of 300 the table, empty
  // before, gets ids 1 to 600.
  exec_sql(f.app.db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(2 * count) +
                           ") INSERT INTO backup_runs (job_id, status, started_at, finished_at) "
                           "SELECT 2 - (i % 2), 'success', 'start ' || i, 'end ' || i FROM n");
}

Json ids_of(const Json& runs) {
  Json ids = Json::array();
  for (const auto& run : runs) {
    ids.push_back(run["id"]);
  }
  return ids;
}

TEST(RunHistory, ListsNewestFirstWithinTheLimit) {
  BackupFixture f;
  f.create_job("A");
  f.create_job("B");
  seed_runs(f, 300);

  // A null jobId asks for the runs of both jobs, and with no limit given 50 come back: ids 600
  // down to 551.
  const Json all = f.app.answer("list_runs", {{"jobId", nullptr}});
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0]["id"], 600);
  EXPECT_EQ(all[49]["id"], 551);
  // The limit is brought into range: 0 gives one run, and 10000 gives 500 although 600 exist. A
  // negative limit is refused instead.
  EXPECT_EQ(ids_of(f.app.answer("list_runs", {{"limit", 0}})), (Json{600}));
  EXPECT_EQ(f.app.answer("list_runs", {{"limit", 10000}}).size(), 500u);
  EXPECT_EQ(ids_of(f.app.answer("list_runs", {{"jobId", 1}, {"limit", 3}})), (Json{599, 597, 595}));
  EXPECT_EQ(f.app.answer("list_runs", {{"jobId", 3}}), Json::array());
  EXPECT_EQ(f.app.call("list_runs", {{"limit", -1}}).kind, CommandOutcome::Kind::refusal);

  EXPECT_EQ(f.app.answer("latest_run_for_job", {{"jobId", 1}})["id"], 599);
  EXPECT_EQ(f.app.answer("latest_run_for_job", {{"jobId", 3}}), nullptr);
  f.app.answer("delete_backup_job", {{"jobId", 2}});
  EXPECT_EQ(f.app.answer("latest_run_for_job", {{"jobId", 2}}), nullptr);
}

TEST(RunHistory, NewestIsTheHighestIdAndStoredValuesPassThrough) {
  BackupFixture f;
  f.create_job("A");
  // Run 5 started years before run 4, yet it must be the latest because its id is higher. Its
  // files_copied of -4 must read as 0, and files_failed, not given here, must read as 0 too.
  exec_sql(f.app.db(),
           "INSERT INTO backup_runs (id, job_id, status, backup_type, trigger_source, started_at, "
           "finished_at, files_scanned, files_copied, files_skipped, files_deleted, "
           "files_filtered, bytes_copied, bytes_total, error_message) VALUES "
           "(5, 1, 'running', 'mirror', 'schedule', '2025-01-02T00:00:00+00:00', NULL, 3, -4, 1, "
           "0, 0, 99, 120, NULL), "
           "(4, 1, 'failed', 'full', 'manual', '2030-01-01T00:00:00+00:00', "
           "'2030-01-01T00:01:00+00:00', 0, 0, 0, 0, 0, 0, 0, 'Sauvegarde impossible.')");

  // Comparing the dumped text makes the order of the keys count as well.
  EXPECT_EQ(f.app.answer("latest_run_for_job", {{"jobId", 1}}).dump(),
            Json({{"id", 5},
                  {"job_id", 1},
                  {"status", "running"},
                  {"backup_type", "mirror"},
                  {"trigger", "schedule"},
                  {"error_message", nullptr},
                  {"summary",
                   {{"started_at", "2025-01-02T00:00:00+00:00"},
                    {"finished_at", nullptr},
                    {"files_scanned", 3},
                    {"files_copied", 0},
                    {"files_skipped", 1},
                    {"files_deleted", 0},
                    {"files_filtered", 0},
                    {"bytes_copied", 99},
                    {"bytes_total", 120},
                    {"files_failed", 0}}}})
                .dump());
  const Json failed = f.app.answer("list_runs", {{"jobId", 1}})[1];
  EXPECT_EQ(failed["error_message"], "Sauvegarde impossible.");
  EXPECT_EQ(failed["summary"]["finished_at"], "2030-01-01T00:01:00+00:00");
}

}  // namespace
}  // namespace kesto
