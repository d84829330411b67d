/*
 * Runs the shared start-up sequence against real SQLite files in a temporary home folder. The
 * fixture performs the whole sequence in its constructor, with a fake shell and a small runtime,
 * so each test arranges the disk first and builds the fixture afterwards. The tests compare the
 * state a fresh folder and a second start produce, the exact French text of three failures, and
 * the effects of the background work, which is awaited by polling the database.
 */
#include "shell/common/startup.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "app/db/db.h"
#include "app/tests/test_support.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;
using testing::TempDir;
namespace fs = std::filesystem;

const char* kDataFolder = ".local/share/com.lorvane.kesto-backup";

// The order of the members matters: the initialiser of state takes references to the three members
// above it, so they must be constructed before it and outlive it.
struct Started {
  testing::FakeShell shell;
  EventBus events;
  Runtime runtime{2, 2};
  tl::expected<std::unique_ptr<AppState>, std::string> state =
      build_app_state(shell, events, runtime);

  // A destructor body runs before the members are destroyed, so the runtime is told to stop while
  // the AppState that its background tasks refer to still exists.
  ~Started() { runtime.stop(); }
};

TEST(BuildAppState, OpensAndMigratesTheDatabaseInTheDataFolder) {
  TempDir home;
  // Has to stand before Started, whose construction already resolves the data folder.
  testing::IsolatedHome isolated(home.path());
  {
    Started started;
    ASSERT_TRUE(started.state) << started.state.error();
    AppState& state = **started.state;
    EXPECT_EQ(state.db.path(), (home / kDataFolder / "backup_app.sqlite3").string());
    // One [version, success] pair for each migration, so a migration added to the application
    // needs its pair here.
    EXPECT_EQ(query_rows(state.db, "SELECT version, success FROM _schema_migrations"),
              Json::parse(
                  "[[1,1],[2,1],[3,1],[4,1],[5,1],[6,1],[7,1],[8,1],[9,1],[10,1],[11,1],[12,1]]"));
    EXPECT_EQ(current_settings(state), AppSettings{});
    EXPECT_EQ(state.runs.size(), 0u);
    EXPECT_FALSE(state.background_notice_shown);
    exec_sql(state.db,
             "INSERT INTO app_settings VALUES ('app_settings', '{\"theme\":\"dark\"}', 't')");
  }
  // The block above has ended the first start, so this one opens the same file anew and reads the
  // theme from the stored row.
  Started again;
  ASSERT_TRUE(again.state) << again.state.error();
  EXPECT_EQ(current_settings(**again.state).theme, "dark");
}

TEST(BuildAppState, FailsWithTheFrenchTextOfTheFirstFailingStep) {
  // The expected text is a function because it contains the temporary home's path, which differs
  // for each case.
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> prepare;
    std::function<std::string(const fs::path& home)> error;
  };
  const Case cases[] = {
      {"no data folder",
       [](const fs::path& home) {
         // With a plain file at .local/share, creating either candidate folder below it fails with
         // ENOTDIR, and the message lists both attempts.
         fs::create_directories(home / ".local");
         testing::write_file(home / ".local/share", "a file where the folder should be");
       },
       [](const fs::path& home) {
         return "aucun dossier de données inscriptible : création impossible de " +
                (home / kDataFolder).string() + " : " + std::strerror(ENOTDIR) +
                " | création impossible de " + (home / ".local/share/kesto-backup").string() +
                " : " + std::strerror(ENOTDIR);
       }},
      {"database not openable",
       [](const fs::path& home) {
         // A directory bearing the database's name lets the data folder resolve, so that the
         // failure comes from SQLite's opening.
         fs::create_directories(home / kDataFolder / "backup_app.sqlite3");
       },
       [](const fs::path& home) {
         return "connexion impossible à la base " +
                (home / kDataFolder / "backup_app.sqlite3").string() +
                " : unable to open database file";
       }},
      {"migration refused",
       [](const fs::path& home) {
         // The pool closes when this function returns, before Started opens the file that now
         // records migration 5 as unsuccessful.
         DbPool pool = testing::open_test_database(home / kDataFolder / "backup_app.sqlite3");
         exec_sql(pool, "UPDATE _schema_migrations SET success = 0 WHERE version = 5");
       },
       [](const fs::path&) {
         return std::string(
             "échec des migrations de la base : la migration 5 n'a été appliquée qu'en partie ; "
             "corrigez la base puis supprimez sa ligne de la table _schema_migrations");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    testing::IsolatedHome isolated(home.path());
    c.prepare(home.path());
    Started started;
    ASSERT_FALSE(started.state);
    EXPECT_EQ(started.state.error(), c.error(home.path()));
  }
  EXPECT_EQ(launch_failure_text("x"), "Échec du lancement de Kesto Backup : x");
}

TEST(StartBackgroundActivities, AlignsTheLoginEntryAndPurgesTheLogQuietly) {
  TempDir home;
  testing::IsolatedHome isolated(home.path());
  {
    DbPool pool = testing::open_test_database(home / kDataFolder / "backup_app.sqlite3");
    const Instant now = now_utc();
    auto connection = pool.acquire();
    auto insert =
        (*connection)
            ->prepare("INSERT INTO backup_logs (level, message, created_at) VALUES ('info', ?, ?)");
    // The ages lie on either side of the ten-day retention stored below: 11 days is purged, 9 days
    // is kept.
    for (const auto& [message, age] : {std::pair{"old", std::chrono::hours(24 * 11)},
                                       std::pair{"recent", std::chrono::hours(24 * 9)}}) {
      insert->bind(1, message).bind(2, format_timestamp(now - age));
      ASSERT_TRUE(insert->run());
    }
    ASSERT_TRUE((*connection)
                    ->execute("INSERT INTO app_settings VALUES ('app_settings', "
                              "'{\"launch_at_login\":true,\"log_retention_days\":10}', 't')"));
  }
  Started started;
  ASSERT_TRUE(started.state) << started.state.error();
  AppState& state = **started.state;
  start_background_activities(state);
  // The login entry is aligned in the call itself, before any task is spawned, so no waiting is
  // needed here.
  EXPECT_EQ(started.shell.login_changes(), std::vector<bool>{true});

  // The purge runs on the runtime, so the count is read every 10 ms for up to 30 s. A timeout only
  // ends the loop; the comparison after it then fails and shows the rows left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (query_value(state.db, "SELECT count(*) FROM backup_logs") != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(query_rows(state.db, "SELECT message FROM backup_logs"),
            Json::parse(R"([["recent"]])"));
}

}  // namespace
}  // namespace kesto
