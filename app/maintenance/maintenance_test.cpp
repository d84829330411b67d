/*
 * Tests the log purge and the maintenance command against a real SQLite database owned by each
 * test's TestApp. Lines are inserted with chosen ages, then purge_logs is called directly or
 * run_maintenance by its command name, and the encoded answer is compared as text. Whether a
 * compaction took place is read from the file itself, through SQLite's count of free pages, so the
 * reported flag is checked against its effect.
 */
#include "app/maintenance/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "app/logs/logs.h"
#include "app/tests/test_support.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;
using testing::TestApp;

using namespace std::chrono_literals;
constexpr auto kDay = std::chrono::hours(24);

// Inserts by SQL so that the test chooses created_at. A failed ASSERT_TRUE leaves only this
// helper; the calling test goes on.
void add_line(const DbPool& pool, std::string_view message, Instant created) {
  auto connection = pool.acquire();
  auto insert =
      (*connection)
          ->prepare("INSERT INTO backup_logs (level, message, created_at) VALUES ('info', ?, ?)");
  insert->bind(1, message).bind(2, format_timestamp(created));
  ASSERT_TRUE(insert->run());
}

// Leaves free pages in the file, so that a compaction shows.
void make_free_pages(const DbPool& pool) {
  // 50 rows of 4000 bytes take about 200 kB; dropping the table puts those pages on the free list.
  exec_sql(pool,
           "CREATE TABLE filler (x); INSERT INTO filler SELECT randomblob(4000) FROM "
           "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
           "SELECT i FROM n); DROP TABLE filler;");
}

int64_t free_pages(const DbPool& pool) {
  return query_value(pool, "PRAGMA freelist_count").get<int64_t>();
}

// Each row is an array of one column, hence the nested form [["89 days"]]; ordering by id gives
// insertion order.
Json messages(const DbPool& pool) {
  return query_rows(pool, "SELECT message FROM backup_logs ORDER BY id");
}

TEST(PurgeLogs, DeletesLinesOlderThanTheRetention) {
  TestApp app;
  const Instant now = now_utc();
  add_line(app.db(), "91 days", now - 91 * kDay);
  add_line(app.db(), "89 days", now - 89 * kDay);
  add_line(app.db(), "36 hours", now - 36h);
  add_line(app.db(), "12 hours", now - 12h);

  // The cutoff falls between 91 and 89 days, so one line goes. An error becomes -1, which matches
  // no expected count.
  EXPECT_EQ(purge_logs(app.db(), 90).value_or(-1), 1);
  EXPECT_EQ(messages(app.db()), Json::parse(R"([["89 days"], ["36 hours"], ["12 hours"]])"));
  // 0 days counts as 1.
  EXPECT_EQ(purge_logs(app.db(), 0).value_or(-1), 2);
  EXPECT_EQ(messages(app.db()), Json::parse(R"([["12 hours"]])"));
}

TEST(RunMaintenance, PurgesByTheSettingAndCompactsOnlyAfterDeleting) {
  AppSettings settings;
  settings.log_retention_days = 90;
  TestApp app(settings);
  const Instant now = now_utc();
  add_line(app.db(), "91 days", now - 91 * kDay);
  add_line(app.db(), "89 days", now - 89 * kDay);
  make_free_pages(app.db());
  // Without free pages beforehand, the zero expected after the compaction would prove nothing.
  ASSERT_GT(free_pages(app.db()), 0);

  EXPECT_EQ(app.answer("run_maintenance").dump(),
            R"({"logs_deleted":1,"database_compacted":true})");
  EXPECT_EQ(messages(app.db()), Json::parse(R"([["89 days"]])"));
  EXPECT_EQ(free_pages(app.db()), 0);

  // Nothing old enough: no compaction, and no log line either time.
  make_free_pages(app.db());
  const int64_t free_before = free_pages(app.db());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(app.answer("run_maintenance").dump(),
              R"({"logs_deleted":0,"database_compacted":false})");
  }
  // The unchanged count confirms that the pages were left alone although there was something to
  // reclaim.
  EXPECT_EQ(free_pages(app.db()), free_before);
  EXPECT_EQ(messages(app.db()), Json::parse(R"([["89 days"]])"));
}

TEST(RunMaintenance, NeverCompactsWhileABackupOrARestoreWritesAndEmptiesTheLogFile) {
  TestApp app;
  const Instant old = now_utc() - 100 * kDay;
  const auto wal_size = [&] { return std::filesystem::file_size(app.db().path() + "-wal"); };
  for (const char* busy : {"backup", "restore"}) {
    SCOPED_TRACE(busy);
    add_line(app.db(), "old", old);
    make_free_pages(app.db());
    const bool backup = std::string_view(busy) == "backup";
    if (backup) {
      // An entry in runs is enough to look like a running backup; no engine is started.
      app.state().runs.try_insert(7, {std::make_shared<std::atomic<bool>>(false), 1});
    } else {
      app.state().active_restores += 1;
    }
    // The purge still goes through while busy; only the compaction is withheld.
    EXPECT_EQ(app.answer("run_maintenance").dump(),
              R"({"logs_deleted":1,"database_compacted":false})");
    EXPECT_GT(free_pages(app.db()), 0);
    if (backup) {
      // The mark is taken back so that the restore pass, and then the idle run, are each tested
      // alone.
      app.state().runs.remove(7);
    } else {
      app.state().active_restores -= 1;
    }
  }
  // Both passes deleted their line, and a compaction needs a deletion, so another old line is
  // added.
  add_line(app.db(), "old", old);
  EXPECT_EQ(app.answer("run_maintenance").dump(),
            R"({"logs_deleted":1,"database_compacted":true})");
  EXPECT_EQ(free_pages(app.db()), 0);
  EXPECT_EQ(wal_size(), 0u);
}

TEST(RunMaintenance, AFailedPurgeAnswersTheDatabaseRecord) {
  TestApp app;
  // Renaming the table makes the purge's own statement fail inside SQLite, whose text ends up in
  // detail.
  exec_sql(app.db(), "ALTER TABLE backup_logs RENAME TO old_logs");
  const CommandOutcome outcome = app.call("run_maintenance");
  EXPECT_EQ(outcome.kind, CommandOutcome::Kind::error);
  EXPECT_EQ(outcome.body.dump(),
            R"({"code":"database","message":"La base de données locale a refusé l'opération.",)"
            R"("detail":"no such table: backup_logs"})");
}

}  // namespace
}  // namespace kesto
