/*
 * Seeds backup and restore rows directly in SQL, calls end_interrupted_runs, then reads the
 * tables, the log and the disk back. No engine runs here: a row left 'running' stands for a
 * process that died. Both tests make the call twice, because a second one must change nothing and
 * log nothing more.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "app/restore/restore.h"
#include "app/runs/runs.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::exec_sql;
using testing::query_rows;
using testing::TestApp;

TEST(InterruptedRuns, RowsLeftRunningEndFailedWithALineEach) {
  TestApp app;
  exec_sql(app.db(),
           "INSERT INTO backup_jobs (id, name, source_path, destination_path, backup_type, "
           "created_at) VALUES (7, 'Photos', '/s', '/d', 'full', '2025-01-01T00:00:00+00:00')");
  // Run 1 has ended and must come out untouched; run 2 is still 'running' with no finished_at, so
  // it is the one to be closed as failed.
  exec_sql(app.db(),
           "INSERT INTO backup_runs (id, job_id, status, started_at, finished_at) VALUES "
           "(1, 7, 'success', 'a', 'b'), (2, 7, 'running', 'c', NULL)");
  // Restore 5 has already failed but has no finished_at. It shows that rows are picked by status:
  // it keeps its null end time and null error below.
  exec_sql(app.db(),
           "INSERT INTO restore_runs (id, job_id, source_run_id, target_path, status, started_at) "
           "VALUES (4, 7, 1, '/t', 'running', 'e'), (5, 7, 1, '/t', 'failed', 'f')");

  end_interrupted_runs(app.db());
  end_interrupted_runs(app.db());  // nothing left to end the second time

  const std::string why = "Interrompue : l'application s'est arrêtée avant la fin.";
  EXPECT_EQ(query_rows(app.db(), "SELECT id, status, error_message FROM backup_runs ORDER BY id"),
            (Json{{1, "success", nullptr}, {2, "failed", why}}));
  EXPECT_EQ(query_rows(app.db(), "SELECT count(*) FROM backup_runs WHERE finished_at IS NULL"),
            (Json{{0}}));
  EXPECT_EQ(query_rows(app.db(),
                       "SELECT id, status, error_message, finished_at IS NOT NULL "
                       "FROM restore_runs ORDER BY id"),
            (Json{{4, "failed", why, 1}, {5, "failed", nullptr, 0}}));
  // A restore's line carries its job but a null run_id, even though restore 4 names run 1 as its
  // source.
  EXPECT_EQ(query_rows(app.db(), "SELECT job_id, run_id, level, message FROM backup_logs"),
            (Json{{7, 2, "warning", "Sauvegarde n°2 " + why},
                  {7, nullptr, "warning", "Restauration n°4 " + why}}));
}

// A restore stopped by a kill left its temporary files in the user's folder: the next start
// removes exactly those it recorded, and nothing else that looks like them.
TEST(InterruptedRuns, TheTemporaryFilesOfAnInterruptedRestoreAreRemoved) {
  TestApp app;
  testing::TempDir target;
  // This restore has no job, so its log lines carry a null job_id.
  exec_sql(app.db(),
           "INSERT INTO restore_runs (id, target_path, status, started_at) VALUES "
           "(9, '" +
               target.path().string() + "', 'running', 'e')");
  const std::string tag = "0123456789ab";
  const fs::path part = target.path() / ("big.bin." + tag + ".kesto-part");
  const fs::path committed = target.path() / ("small.txt." + tag + ".kesto-part");
  const fs::path users = target.path() / "big.bin.kesto-part";
  const fs::path others = target.path() / "big.bin.ba9876543210.kesto-part";
  {
    RestorePartJournal journal(data_folder(app.db()), 9, tag);
    journal.record(committed);  // renamed into place before the kill
    for (const fs::path& path : {part, users, others}) {
      journal.record(path);  // only the first carries the tag
      testing::write_file(path, "partial");
    }
    // The kill: the journal stays as it is.
    ASSERT_EQ(::rename((data_folder(app.db()) / "restore-parts" / "9.parts").c_str(),
                       (data_folder(app.db()) / "restore-parts" / "9.kept").c_str()),
              0);
  }
  // The journal file was moved aside while its object was alive, so that the end of the block
  // could not touch it; now it goes back under the name the next start looks for.
  fs::rename(data_folder(app.db()) / "restore-parts" / "9.kept",
             data_folder(app.db()) / "restore-parts" / "9.parts");

  end_interrupted_runs(app.db());
  end_interrupted_runs(app.db());

  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(users));
  EXPECT_TRUE(fs::exists(others));
  EXPECT_TRUE(fs::is_empty(data_folder(app.db()) / "restore-parts"));
  // Four paths were recorded but the count is 1: the committed one no longer exists, and the other
  // two lack this restore's tag in their names.
  EXPECT_EQ(query_rows(app.db(), "SELECT job_id, run_id, level, message FROM backup_logs"),
            (Json{{nullptr, nullptr, "warning",
                   "Restauration n°9 Interrompue : l'application s'est arrêtée avant la fin."},
                  {nullptr, nullptr, "warning",
                   "Restauration n°9 : 1 fichier(s) temporaire(s) laissé(s) par l'arrêt "
                   "supprimé(s)."}}));
}

}  // namespace
}  // namespace kesto
