#include "app/db/migrations.h"

#include <gtest/gtest.h>

#include "app/db/db.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;
using testing::TempDir;

// name, type, not null, default, primary key: one line per column, in the physical order.
const std::pair<const char*, const char*> kExpectedColumns[] = {
    {"_schema_migrations", R"x([
      ["version", "BIGINT", 0, null, 1],
      ["description", "TEXT", 1, null, 0],
      ["installed_on", "TIMESTAMP", 1, "CURRENT_TIMESTAMP", 0],
      ["success", "BOOLEAN", 1, null, 0],
      ["checksum", "BLOB", 1, null, 0],
      ["execution_time", "BIGINT", 1, null, 0]])x"},
    {"app_settings", R"x([
      ["key", "TEXT", 0, null, 1],
      ["value", "TEXT", 1, null, 0],
      ["updated_at", "TEXT", 1, null, 0]])x"},
    {"backup_jobs", R"x([
      ["id", "INTEGER", 0, null, 1],
      ["name", "TEXT", 1, null, 0],
      ["source_path", "TEXT", 1, null, 0],
      ["destination_path", "TEXT", 1, null, 0],
      ["backup_type", "TEXT", 1, null, 0],
      ["is_enabled", "INTEGER", 1, "1", 0],
      ["created_at", "TEXT", 1, null, 0],
      ["schedule_frequency", "TEXT", 1, "'manual'", 0],
      ["schedule_hour", "INTEGER", 1, "2", 0],
      ["schedule_minute", "INTEGER", 1, "0", 0],
      ["schedule_weekday", "INTEGER", 0, null, 0],
      ["schedule_day_of_month", "INTEGER", 0, null, 0],
      ["watch_enabled", "INTEGER", 1, "0", 0],
      ["destination_id", "TEXT", 0, null, 0],
      ["filter_json", "TEXT", 0, null, 0],
      ["updated_at", "TEXT", 0, null, 0],
      ["failure_streak_runs", "INTEGER", 1, "0", 0],
      ["failure_streak_since", "TEXT", 0, null, 0],
      ["failure_notified_at", "TEXT", 0, null, 0],
      ["failure_streak_seen_at", "TEXT", 0, null, 0],
      ["failure_streak_length_ms", "INTEGER", 1, "0", 0],
      ["failure_notified_length_ms", "INTEGER", 1, "0", 0]])x"},
    {"backup_logs", R"x([
      ["id", "INTEGER", 0, null, 1],
      ["job_id", "INTEGER", 0, null, 0],
      ["run_id", "INTEGER", 0, null, 0],
      ["level", "TEXT", 1, null, 0],
      ["message", "TEXT", 1, null, 0],
      ["created_at", "TEXT", 1, null, 0]])x"},
    {"backup_runs", R"x([
      ["id", "INTEGER", 0, null, 1],
      ["job_id", "INTEGER", 1, null, 0],
      ["status", "TEXT", 1, null, 0],
      ["started_at", "TEXT", 1, null, 0],
      ["finished_at", "TEXT", 0, null, 0],
      ["files_scanned", "INTEGER", 1, "0", 0],
      ["files_copied", "INTEGER", 1, "0", 0],
      ["bytes_copied", "INTEGER", 1, "0", 0],
      ["error_message", "TEXT", 0, null, 0],
      ["backup_type", "TEXT", 1, "'full'", 0],
      ["files_skipped", "INTEGER", 1, "0", 0],
      ["files_deleted", "INTEGER", 1, "0", 0],
      ["files_filtered", "INTEGER", 1, "0", 0],
      ["bytes_total", "INTEGER", 1, "0", 0],
      ["trigger_source", "TEXT", 1, "'manual'", 0],
      ["files_failed", "INTEGER", 1, "0", 0],
      ["files_overwritten", "INTEGER", 1, "0", 0]])x"},
    {"destinations", R"x([
      ["id", "TEXT", 0, null, 1],
      ["name", "TEXT", 1, null, 0],
      ["path", "TEXT", 1, null, 0],
      ["kind", "TEXT", 1, "'local'", 0],
      ["created_at", "TEXT", 1, null, 0],
      ["last_seen_at", "TEXT", 0, null, 0],
      ["volume", "TEXT", 0, null, 0]])x"},
    {"disk_waits", R"x([
      ["job_id", "INTEGER", 0, null, 1],
      ["label", "TEXT", 1, null, 0],
      ["since", "TEXT", 1, null, 0]])x"},
    {"file_catalog", R"x([
      ["id", "INTEGER", 0, null, 1],
      ["run_id", "INTEGER", 1, null, 0],
      ["file_path", "TEXT", 1, null, 0],
      ["file_size", "INTEGER", 1, null, 0],
      ["modified_at", "TEXT", 0, null, 0],
      ["hash_blake3", "TEXT", 0, null, 0],
      ["version", "INTEGER", 1, "1", 0],
      ["file_mode", "INTEGER", 0, null, 0],
      ["changed_ns", "INTEGER", 0, null, 0],
      ["file_inode", "INTEGER", 0, null, 0]])x"},
    {"job_volumes", R"x([
      ["job_id", "INTEGER", 1, null, 1],
      ["side", "TEXT", 1, null, 2],
      ["path", "TEXT", 1, null, 0],
      ["volume", "TEXT", 1, null, 0],
      ["recorded_at", "TEXT", 1, null, 0],
      ["mount_point", "TEXT", 0, null, 0],
      ["label", "TEXT", 0, null, 0],
      ["moved_at", "TEXT", 0, null, 0]])x"},
    {"local_users", R"x([
      ["id", "TEXT", 0, null, 1],
      ["username", "TEXT", 1, null, 0],
      ["display_name", "TEXT", 1, null, 0],
      ["email", "TEXT", 0, null, 0],
      ["role", "TEXT", 1, "'admin'", 0],
      ["avatar_color", "TEXT", 1, null, 0],
      ["password_hash", "TEXT", 1, null, 0],
      ["salt", "TEXT", 1, null, 0],
      ["created_at", "TEXT", 1, null, 0],
      ["last_login_at", "TEXT", 0, null, 0],
      ["password_algo", "TEXT", 1, "'argon2id'", 0],
      ["is_initial_admin", "INTEGER", 1, "0", 0],
      ["updated_at", "TEXT", 0, null, 0],
      ["failed_attempts", "INTEGER", 1, "0", 0],
      ["locked_until", "TEXT", 0, null, 0]])x"},
    {"restore_runs", R"x([
      ["id", "INTEGER", 0, null, 1],
      ["job_id", "INTEGER", 0, null, 0],
      ["source_run_id", "INTEGER", 0, null, 0],
      ["target_path", "TEXT", 1, null, 0],
      ["status", "TEXT", 1, null, 0],
      ["started_at", "TEXT", 1, null, 0],
      ["finished_at", "TEXT", 0, null, 0],
      ["files_requested", "INTEGER", 1, "0", 0],
      ["files_restored", "INTEGER", 1, "0", 0],
      ["files_skipped", "INTEGER", 1, "0", 0],
      ["files_missing", "INTEGER", 1, "0", 0],
      ["files_corrupted", "INTEGER", 1, "0", 0],
      ["bytes_restored", "INTEGER", 1, "0", 0],
      ["error_message", "TEXT", 0, null, 0]])x"},
};

// table, column, referenced table and column, ON DELETE action.
constexpr const char* kExpectedForeignKeys = R"x([
  ["backup_logs", "job_id", "backup_jobs", "id", "SET NULL"],
  ["backup_logs", "run_id", "backup_runs", "id", "SET NULL"],
  ["backup_runs", "job_id", "backup_jobs", "id", "CASCADE"],
  ["disk_waits", "job_id", "backup_jobs", "id", "CASCADE"],
  ["file_catalog", "run_id", "backup_runs", "id", "CASCADE"],
  ["job_volumes", "job_id", "backup_jobs", "id", "CASCADE"],
  ["restore_runs", "job_id", "backup_jobs", "id", "SET NULL"],
  ["restore_runs", "source_run_id", "backup_runs", "id", "SET NULL"]])x";

// Sorted by index name, as the query returns them. Indexes that SQLite makes by itself for UNIQUE
// and primary keys are not listed, because the query leaves them out.
constexpr const char* kExpectedIndexes = R"x([
  ["idx_backup_logs_created_at", "backup_logs(created_at DESC)"],
  ["idx_backup_logs_job_id", "backup_logs(job_id)"],
  ["idx_backup_logs_run_id", "backup_logs(run_id)"],
  ["idx_backup_runs_job_id", "backup_runs(job_id)"],
  ["idx_backup_runs_job_started", "backup_runs(job_id, started_at DESC)"],
  ["idx_backup_runs_job_status_type", "backup_runs(job_id, status, backup_type)"],
  ["idx_destinations_path", "destinations(path)"],
  ["idx_file_catalog_run_path", "file_catalog(run_id, file_path)"],
  ["idx_local_users_username", "local_users(username)"],
  ["idx_restore_runs_job", "restore_runs(job_id, started_at DESC)"]])x";

// A view into the static list, without a copy. `count` must not exceed the number of migrations,
// which std::span requires; 3 gives versions 1 to 3.
std::span<const Migration> first_migrations(size_t count) {
  return std::span(compiled_migrations()).first(count);
}

// A pool on a new file, without migrations.
DbPool empty_database(const TempDir& dir) {
  // An existing file is opened as it is, so a second call with the same directory returns to the
  // same database without migrating it.
  auto pool = DbPool::open((dir / "backup_app.sqlite3").string());
  if (!pool) {
    // ASSERT macros need a function returning void, so a failure is thrown instead and GoogleTest
    // reports it as a failed test.
    throw std::runtime_error(pool.error().text);
  }
  return std::move(*pool);
}

// Does the same as the pool overload of run_migrations, but with a list chosen by the caller,
// which is how a test gets an older or a broken schema.
tl::expected<void, std::string> migrate(const DbPool& pool, std::span<const Migration> migrations) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error().text);
  }
  return run_migrations(**connection, migrations);
}

// A snapshot of the whole table. It includes the installation time and the duration, so a row that
// was deleted and written again would normally differ even with the same version and checksum.
Json bookkeeping(const DbPool& pool) {
  return query_rows(pool,
                    "SELECT version, description, installed_on, success, hex(checksum), "
                    "execution_time FROM _schema_migrations ORDER BY version");
}

TEST(Migrations, AreTheCompiledFilesByteForByte) {
  const auto& migrations = compiled_migrations();
  const std::pair<const char*, const char*> files[] = {
      {"0001_init.sql", "init"},
      {"0002_backup_runs_type.sql", "backup runs type"},
      {"0003_users.sql", "users"},
      {"0004_settings_schedules_destinations.sql", "settings schedules destinations"},
      {"0005_users_argon2.sql", "users argon2"},
      {"0006_backup_jobs_failure_streak.sql", "backup jobs failure streak"},
      {"0007_backup_runs_files_failed.sql", "backup runs files failed"},
      {"0008_volume_identities.sql", "volume identities"},
      {"0009_catalog_single_index.sql", "catalog single index"},
      {"0010_catalog_file_metadata.sql", "catalog file metadata"},
      {"0011_failure_streak_length.sql", "failure streak length"},
      {"0012_disks_that_move.sql", "disks that move"},
  };
  // The loop below uses one index for both lists, so their sizes must agree before it starts.
  ASSERT_EQ(migrations.size(), std::size(files));
  for (size_t i = 0; i < migrations.size(); ++i) {
    // Versions count up from 1 without gaps: index 0 is version 1 and index 11 is version 12.
    EXPECT_EQ(migrations[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(migrations[i].description, files[i].second);
    // Reads the SQL file from the source tree while the test runs. An embedded text that differs
    // by a single byte fails here, and would also change the checksum that databases have
    // recorded.
    EXPECT_EQ(migrations[i].sql, testing::read_file(std::filesystem::path(KESTO_SOURCE_DIR) /
                                                    "app/db/migrations" / files[i].first));
  }
  // Even an empty text has a full 48-byte digest.
  EXPECT_EQ(migration_checksum("").size(), 48u);
  // SHA-384 of "abc".
  EXPECT_EQ(migration_checksum("abc").substr(0, 4), std::string("\xcb\x00\x75\x3f", 4));
}

TEST(Migrations, AFreshDatabaseGetsExactlyTheSchema) {
  TempDir dir;
  DbPool pool = empty_database(dir);
  ASSERT_TRUE(run_migrations(pool));

  Json tables = Json::array();
  // Checks the columns of each table and collects the table names on the way. The names must stand
  // in SQLite's byte order for the comparison below; the underscore sorts before lowercase
  // letters, which puts "_schema_migrations" first.
  for (const auto& [table, columns] : kExpectedColumns) {
    tables.push_back(table);
    // "notnull" is quoted because it is also an SQL keyword. pk is a column's position in the
    // primary key and not a flag, so job_volumes gives 1 for job_id and 2 for side. Ordering by
    // cid compares the physical order too.
    EXPECT_EQ(query_rows(pool, std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                           "pragma_table_info('") +
                                   table + "') ORDER BY cid"),
              Json::parse(columns))
        << table;
  }
  // SQLite creates this table itself as soon as one table uses AUTOINCREMENT. It sorts after
  // "restore_runs", so it goes at the end.
  tables.push_back("sqlite_sequence");
  Json present = Json::array();
  for (const auto& row : query_rows(pool,
                                    "SELECT name FROM sqlite_master WHERE type = 'table' "
                                    "ORDER BY name")) {
    present.push_back(row[0]);
  }
  EXPECT_EQ(present, tables);
  // The schema consists of tables and indexes alone, without a view or a trigger.
  EXPECT_EQ(query_value(pool,
                        "SELECT count(*) FROM sqlite_master WHERE type NOT IN ('table', "
                        "'index')"),
            0);

  EXPECT_EQ(query_rows(pool,
                       "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM "
                       "sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
                       "ORDER BY m.name, f.\"from\""),
            Json::parse(kExpectedForeignKeys));

  EXPECT_EQ(query_rows(pool,
                       "SELECT m.name, m.tbl_name || '(' || (SELECT group_concat(c, ', ') FROM "
                       "(SELECT x.name || CASE WHEN x.desc THEN ' DESC' ELSE '' END AS c FROM "
                       "pragma_index_xinfo(m.name) x WHERE x.key ORDER BY x.seqno)) || ')' FROM "
                       "sqlite_master m WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY "
                       "m.name"),
            Json::parse(kExpectedIndexes));

  // local_users.username is UNIQUE; the integer keys never hand out a deleted id again.
  EXPECT_EQ(query_rows(pool,
                       "SELECT i.name, l.\"unique\" FROM pragma_index_list('local_users') l, "
                       "pragma_index_info(l.name) i WHERE l.origin = 'u'"),
            Json::parse(R"x([["username", 1]])x"));
  EXPECT_EQ(query_rows(pool,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE "
                       "'%AUTOINCREMENT%' ORDER BY name"),
            Json::parse(R"x([["backup_jobs"], ["backup_logs"], ["backup_runs"], ["file_catalog"],
                            ["restore_runs"]])x"));
}

TEST(Migrations, RecordOneSuccessfulRowPerMigrationWithItsChecksum) {
  TempDir dir;
  DbPool pool = empty_database(dir);
  ASSERT_TRUE(run_migrations(pool));

  // The duration and the installation time differ from run to run, so the query reduces them to
  // conditions. A duration of at least 0 shows that the -1 written at first was replaced. For a
  // blob, length() counts bytes, so it must be 48.
  const Json rows = query_rows(pool,
                               "SELECT version, description, success, typeof(checksum), "
                               "length(checksum), execution_time >= 0, installed_on IS NOT NULL "
                               "FROM _schema_migrations ORDER BY version");
  EXPECT_EQ(rows, Json::parse(R"x([
      [1, "init", 1, "blob", 48, 1, 1],
      [2, "backup runs type", 1, "blob", 48, 1, 1],
      [3, "users", 1, "blob", 48, 1, 1],
      [4, "settings schedules destinations", 1, "blob", 48, 1, 1],
      [5, "users argon2", 1, "blob", 48, 1, 1],
      [6, "backup jobs failure streak", 1, "blob", 48, 1, 1],
      [7, "backup runs files failed", 1, "blob", 48, 1, 1],
      [8, "volume identities", 1, "blob", 48, 1, 1],
      [9, "catalog single index", 1, "blob", 48, 1, 1],
      [10, "catalog file metadata", 1, "blob", 48, 1, 1],
      [11, "failure streak length", 1, "blob", 48, 1, 1],
      [12, "disks that move", 1, "blob", 48, 1, 1]])x"));
  // The rows carry a blob as lowercase hexadecimal text, so the expected digest is spelled the
  // same way below.
  const Json checksums =
      query_rows(pool, "SELECT checksum FROM _schema_migrations ORDER BY version");
  for (size_t i = 0; i < compiled_migrations().size(); ++i) {
    std::string hex;
    // The byte is taken as unsigned because a plain char may be negative, and shifting it would
    // then give an index below zero. The byte 0xcb gives 12 and 11, so "cb".
    for (unsigned char c : migration_checksum(compiled_migrations()[i].sql)) {
      static const char* digits = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    EXPECT_EQ(checksums[i][0], hex) << "version " << i + 1;
  }
}

TEST(Migrations, AnUpToDateDatabaseChangesNothing) {
  TempDir dir;
  DbPool pool = empty_database(dir);
  ASSERT_TRUE(run_migrations(pool));
  const Json before = bookkeeping(pool);
  // The SQL text of every object is compared, so an added column or a recreated index would show.
  const Json schema_before = query_rows(pool, "SELECT type, name, sql FROM sqlite_master");
  // All versions are recorded now, so this run only compares checksums and must not write a row.
  ASSERT_TRUE(run_migrations(pool));
  EXPECT_EQ(bookkeeping(pool), before);
  EXPECT_EQ(query_rows(pool, "SELECT type, name, sql FROM sqlite_master"), schema_before);
}

TEST(Migrations, AnOldDatabaseGetsTheMissingOnesAndItsRowsTheDefaults) {
  TempDir dir;
  DbPool pool = empty_database(dir);
  // Only version 1 is applied, so the rows that follow can use no column added later.
  ASSERT_TRUE(migrate(pool, first_migrations(1)));
  exec_sql(pool,
           "INSERT INTO backup_jobs (name, source_path, destination_path, backup_type, created_at) "
           "VALUES ('Photos', '/src', '/dst', 'full', '2024-01-01T00:00:00+00:00');"
           "INSERT INTO backup_runs (job_id, status, started_at, files_copied) "
           "VALUES (1, 'success', '2024-01-02T00:00:00+00:00', 7);");
  // Version 1 is recorded already and is skipped; versions 2 and 3 are applied on top of the
  // existing rows.
  ASSERT_TRUE(migrate(pool, first_migrations(3)));
  exec_sql(pool,
           "INSERT INTO local_users (id, username, display_name, avatar_color, password_hash, "
           "salt, created_at) VALUES ('u1', 'anna', 'Anna', 'teal', 'h', 's', "
           "'2024-01-03T00:00:00+00:00');");
  // Three rows are recorded here, and they must survive the next run untouched.
  const Json before = bookkeeping(pool);

  ASSERT_TRUE(run_migrations(pool));
  const Json after = bookkeeping(pool);
  ASSERT_EQ(after.size(), compiled_migrations().size());
  // The first three rows must match the snapshot in full, times included: the run added versions
  // after them and rewrote none.
  EXPECT_EQ(Json(std::vector<Json>(after.begin(), after.begin() + 3)), before);

  // The job was inserted with five columns. The others hold the defaults of the schema, such as
  // hour 2 and minute 0 with the frequency "manual", or null where the column has no default.
  EXPECT_EQ(query_rows(pool,
                       "SELECT name, is_enabled, schedule_frequency, schedule_hour, "
                       "schedule_minute, schedule_weekday, schedule_day_of_month, watch_enabled, "
                       "destination_id, filter_json, updated_at, failure_streak_runs, "
                       "failure_streak_since, failure_notified_at FROM backup_jobs"),
            Json::parse(R"x([["Photos", 1, "manual", 2, 0, null, null, 0, null, null, null, 0,
                            null, null]])x"));
  // The 7 copied files come from the old row, while the counters added since start at 0 and the
  // run counts as a full, manual one.
  EXPECT_EQ(query_rows(pool,
                       "SELECT files_copied, backup_type, files_skipped, files_deleted, "
                       "files_filtered, bytes_total, trigger_source FROM backup_runs"),
            Json::parse(R"x([[7, "full", 0, 0, 0, 0, "manual"]])x"));
  // The account was inserted before versions 4 to 12 ran, and the columns its INSERT did not name
  // hold their defaults or null.
  EXPECT_EQ(query_rows(pool,
                       "SELECT username, password_algo, is_initial_admin, updated_at, "
                       "failed_attempts, locked_until FROM local_users"),
            Json::parse(R"x([["anna", "argon2id", 0, null, 0, null]])x"));
}

TEST(Migrations, RefuseADatabaseThatDoesNotMatchTheProgram) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* error;
  };
  // Each case damages the bookkeeping in one way and gives the exact message expected. "changed"
  // keeps the checksum's length and alters only its bytes. "partial" marks versions 3 and 2, and
  // the message must name the lower one.
  const Case cases[] = {
      {"changed", "UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 2",
       "la migration 2 a été appliquée mais a été modifiée depuis"},
      {"missing",
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (99, 'from a newer program', 1, zeroblob(48), 10)",
       "la migration 99 a été appliquée mais ne fait pas partie de ce programme"},
      {"partial", "UPDATE _schema_migrations SET success = 0 WHERE version IN (3, 2)",
       "la migration 2 n'a été appliquée qu'en partie ; corrigez la base puis supprimez sa ligne "
       "de la table _schema_migrations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      // The inner block closes this pool before the file is opened again.
      DbPool pool = empty_database(dir);
      // Stopping at version 3 leaves later versions to apply, which is what makes it visible
      // whether a refused run changed anything.
      ASSERT_TRUE(migrate(pool, first_migrations(3)));
      exec_sql(pool, c.tamper);
    }
    // The lambda's own pool is closed when it returns, so open_database below starts with no other
    // pool of this test on the file. The snapshot already contains the damage.
    const Json before = [&] {
      DbPool pool = empty_database(dir);
      return bookkeeping(pool);
    }();

    const std::string path = (dir / "backup_app.sqlite3").string();
    auto opened = open_database(path);
    ASSERT_FALSE(opened);
    // The prefix comes from open_database and the rest from run_migrations, so the text also shows
    // that the failure was not one of opening the file.
    EXPECT_EQ(opened.error(), std::string("échec des migrations de la base : ") + c.error);

    // Nothing was applied: no table of migration 4, the bookkeeping as it was.
    DbPool pool = empty_database(dir);
    EXPECT_EQ(query_value(pool, "SELECT count(*) FROM sqlite_master WHERE name = 'app_settings'"),
              0);
    // The refused run neither repaired the damaged row nor added one of its own.
    EXPECT_EQ(bookkeeping(pool), before);
  }
}

TEST(Migrations, AFailingMigrationLeavesNothingOfItself) {
  TempDir dir;
  DbPool pool = empty_database(dir);
  const auto& compiled = compiled_migrations();
  // Version 2 is replaced by a text whose first two statements work and whose third fails, so
  // there is something to roll back. The real version 3 follows to show whether the run goes on
  // after an error.
  const std::vector<Migration> migrations = {
      compiled[0],
      {2, "broken",
       "CREATE TABLE half_done (x);\nALTER TABLE backup_jobs ADD COLUMN extra TEXT;\n"
       "INSERT INTO nowhere VALUES (1);\n"},
      compiled[2],
  };
  auto migrated = migrate(pool, migrations);
  ASSERT_FALSE(migrated);
  // The error is SQLite's own wording, passed on without a prefix.
  EXPECT_EQ(migrated.error(), "no such table: nowhere");

  // Version 1 was committed in its own transaction and stays. Version 2 has no row at all, not
  // even an unsuccessful one, because its row would have been written after the SQL in the same
  // transaction.
  EXPECT_EQ(query_rows(pool, "SELECT version, success FROM _schema_migrations"),
            Json::parse("[[1, 1]]"));
  // "half_done" was created and rolled back. "local_users" belongs to version 3, so its absence
  // shows that the run stopped at the error.
  EXPECT_EQ(query_value(pool,
                        "SELECT count(*) FROM sqlite_master WHERE name IN ('half_done', "
                        "'local_users')"),
            0);
  // In SQLite a transaction covers schema changes too, so the added column is undone along with
  // the new table.
  EXPECT_EQ(query_value(pool,
                        "SELECT count(*) FROM pragma_table_info('backup_jobs') WHERE name = "
                        "'extra'"),
            0);
  // The connection is usable afterwards: no transaction was left open.
  ASSERT_TRUE(migrate(pool, first_migrations(3)));
  // Version 2 was never recorded, so its real text could be applied now without a checksum
  // conflict, followed by version 3.
  EXPECT_EQ(query_value(pool, "SELECT count(*) FROM _schema_migrations"), 3);
}

TEST(Schema, DeletingAJobTakesItsRunsAndCatalogueAndKeepsItsHistory) {
  TempDir dir;
  DbPool pool = testing::open_test_database(dir / "backup_app.sqlite3");
  // The tables are new, so ids start at 1 in the order of insertion: run 1 belongs to job 1 and
  // run 2 to job 2. Job 2 has rows of its own to show that the delete touches nothing else. The
  // columns for times are plain TEXT and accept 't'.
  exec_sql(pool,
           "INSERT INTO backup_jobs (name, source_path, destination_path, backup_type, created_at) "
           "VALUES ('a', '/a', '/b', 'full', 't'), ('b', '/c', '/d', 'full', 't');"
           "INSERT INTO backup_runs (job_id, status, started_at) VALUES (1, 'success', 't'), "
           "(2, 'success', 't');"
           "INSERT INTO file_catalog (run_id, file_path, file_size) VALUES (1, 'x', 1), "
           "(2, 'y', 1);"
           "INSERT INTO backup_logs (job_id, run_id, level, message, created_at) VALUES "
           "(1, 1, 'info', 'one', 't'), (2, 2, 'info', 'two', 't');"
           "INSERT INTO restore_runs (job_id, source_run_id, target_path, status, started_at) "
           "VALUES (1, 1, '/r', 'success', 't');"
           "DELETE FROM backup_jobs WHERE id = 1;");

  EXPECT_EQ(query_rows(pool, "SELECT id, job_id FROM backup_runs"), Json::parse("[[2, 2]]"));
  // The catalogue refers to runs and not to jobs, so its row goes in two steps: deleting job 1
  // deletes run 1, and that deletes the entry for 'x'.
  EXPECT_EQ(query_rows(pool, "SELECT run_id, file_path FROM file_catalog"),
            Json::parse(R"x([[2, "y"]])x"));
  // Log lines outlive their job. job_id becomes null because the job is gone, and run_id because
  // the run was deleted with it; the message stays readable.
  EXPECT_EQ(query_rows(pool, "SELECT job_id, run_id, message FROM backup_logs ORDER BY id"),
            Json::parse(R"x([[null, null, "one"], [2, 2, "two"]])x"));
  // The restore keeps its target path while both of its references become null, by the same two
  // routes as the log.
  EXPECT_EQ(query_rows(pool, "SELECT job_id, source_run_id, target_path FROM restore_runs"),
            Json::parse(R"x([[null, null, "/r"]])x"));

  // Foreign keys are enforced on every connection.
  auto connection = pool.acquire();
  // No job 99 exists. SQLite checks foreign keys only on connections where they are switched on,
  // so the refusal shows that the pool did so.
  auto insert =
      (*connection)
          ->execute(
              "INSERT INTO backup_runs (job_id, status, started_at) VALUES (99, 'success', 't')");
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().text, "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace kesto
