#include <gtest/gtest.h>

#include "app/runs/runs.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::TestApp;

TEST(InterruptedRuns, RowsLeftRunningEndFailedWithALineEach) {
  TestApp app;
  exec_sql(app.db(),
           "INSERT INTO backup_jobs (id, name, source_path, destination_path, backup_type, "
           "created_at) VALUES (7, 'Photos', '/s', '/d', 'full', '2025-01-01T00:00:00+00:00')");
  exec_sql(app.db(),
           "INSERT INTO backup_runs (id, job_id, status, started_at, finished_at) VALUES "
           "(1, 7, 'success', 'a', 'b'), (2, 7, 'running', 'c', NULL)");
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
  EXPECT_EQ(query_rows(app.db(), "SELECT job_id, run_id, level, message FROM backup_logs"),
            (Json{{7, 2, "warning", "Sauvegarde n°2 " + why},
                  {7, nullptr, "warning", "Restauration n°4 " + why}}));
}

}  // namespace
}  // namespace kesto
