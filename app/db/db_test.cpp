/*
 * Runs the connection pool, transactions and statement cache against real SQLite files, each test
 * in a temporary directory of its own. Tests borrow connections through acquire(), and leaving a
 * scope hands them back, so the inner braces decide when a connection, transaction or statement is
 * released. A temporary table shows whether the same physical connection came back, and SQLite's
 * own list of prepared statements shows what the cache holds. Tests about queueing start threads
 * and poll the pool's waiting count, so that their order does not depend on guessed delays.
 */
#include "app/db/db.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/db/migrations.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// The value is read as text whatever its type, so numeric settings are compared as strings such as
// "10000".
std::string pragma_text(Connection& connection, const char* pragma) {
  auto statement = connection.prepare(pragma);
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->step().value_or(false));
  return statement->column_text(0);
}

int prepared_statements(Connection& connection) {
  // SQLite lists every statement not yet finalized, so cached statements count as well as those in
  // use. Passing nullptr asks for the first one, and each later call continues from the statement
  // just seen.
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.handle(), s)) {
    ++count;
  }
  return count;
}

// A temporary table lives on one connection only: it tells connections apart.
void mark(Connection& connection) {
  // ASSERT_TRUE returns from this function only, which must be void for it to compile; the calling
  // test carries on.
  ASSERT_TRUE(connection.execute("CREATE TEMP TABLE marker (x)"));
}
bool is_marked(Connection& connection) {
  auto statement =
      connection.prepare("SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'");
  // count(*) yields one row even when nothing matches, so a missing row means a failed query and
  // only the value 0 or 1 answers the question.
  EXPECT_TRUE(statement && statement->step().value_or(false));
  return statement->column_int64(0) == 1;
}

// Returns once at least `count` callers are queued in acquire(). It has no deadline, so the
// waiters must stay queued for longer than the 1 ms between two looks.
void wait_for_waiters(const DbPool& pool, size_t count) {
  while (pool.waiting() < count) {
    std::this_thread::sleep_for(1ms);
  }
}

TEST(DbPool, EveryConnectionHasTheProgramsSettings) {
  TempDir dir;
  auto pool = DbPool::open((dir / "db.sqlite3").string());
  ASSERT_TRUE(pool) << pool.error().text;
  EXPECT_TRUE(std::filesystem::exists(dir / "db.sqlite3"));
  // Both connections are held at the same time, which forces the pool to open two instead of
  // handing out one twice.
  auto first = pool->acquire();
  auto second = pool->acquire();
  ASSERT_TRUE(first && second);
  for (Connection* connection : {&**first, &**second}) {
    // SQLite stores WAL mode in the database file, but the three other settings belong to each
    // connection and must be made again on every one.
    EXPECT_EQ(pragma_text(*connection, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma_text(*connection, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(pragma_text(*connection, "PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(pragma_text(*connection, "PRAGMA busy_timeout"), "10000");
  }
}

TEST(DbPool, AFileThatCannotBeOpenedFailsAtOnce) {
  TempDir dir;
  // SQLite creates a missing database file but not the folders above it.
  auto pool = DbPool::open((dir / "missing/folder/db.sqlite3").string());
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().text, "unable to open database file");

  auto opened = open_database((dir / "missing/db.sqlite3").string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "connexion impossible à la base " +
                                (dir / "missing/db.sqlite3").string() +
                                " : unable to open database file");
}

TEST(DbPool, OpensAtMostEightConnectionsAndTimesOut) {
  TempDir dir;
  DbPoolOptions options;
  options.acquire_timeout = 200ms;
  auto pool = DbPool::open((dir / "db.sqlite3").string(), options);
  ASSERT_TRUE(pool);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 8; ++i) {
    auto connection = pool->acquire();
    ASSERT_TRUE(connection) << connection.error().text;
    // Moving the connection into the vector keeps it borrowed after the loop body ends.
    held.push_back(std::move(*connection));
  }
  EXPECT_EQ(pool->open_connections(), 8u);

  auto ninth = pool->acquire();
  ASSERT_FALSE(ninth);
  // Code 0 is SQLITE_OK, so it tells the pool's own timeout from an error reported by SQLite.
  EXPECT_EQ(ninth.error().code, 0);
  EXPECT_EQ(pool->waiting(), 0u);

  // A clone shares the same connections.
  DbPool clone = *pool;
  // All eight are held through the original pool, so the clone runs into the same limit and times
  // out as well.
  EXPECT_FALSE(clone.acquire());
  held.pop_back();
  EXPECT_TRUE(clone.acquire());
  EXPECT_EQ(pool->open_connections(), 8u);
}

TEST(DbPool, ServesWaitersInArrivalOrder) {
  TempDir dir;
  DbPoolOptions options;
  // With a single connection the waiters can only be served one after the other.
  options.max_connections = 1;
  auto pool = DbPool::open((dir / "db.sqlite3").string(), options);
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);

  std::mutex mutex;
  std::vector<int> served;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop changes it while the thread is still waiting.
    waiters.emplace_back([&, i] {
      auto connection = pool->acquire();
      ASSERT_TRUE(connection);
      // Locals are destroyed in reverse order: the mutex is unlocked first and the connection
      // returned after it. The number is therefore recorded before the next waiter can be served.
      std::lock_guard lock(mutex);
      served.push_back(i);
    });
    // The next thread starts only when this one is queued, which fixes the arrival order. `held`
    // keeps the sole connection, so the count grows from 1 to 4 without anyone being served.
    wait_for_waiters(*pool, static_cast<size_t>(i) + 1);
  }
  { [[maybe_unused]] auto release = std::move(*held); }
  for (auto& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
}

TEST(DbPool, ATimedOutWaiterDoesNotBlockTheNextOne) {
  TempDir dir;
  DbPoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = 300ms;
  auto pool = DbPool::open((dir / "db.sqlite3").string(), options);
  ASSERT_TRUE(pool);
  // The optional lets reset() return the connection at a chosen moment.
  std::optional<PooledConnection> held(std::move(*pool->acquire()));

  std::thread first([&] { EXPECT_FALSE(pool->acquire()); });
  wait_for_waiters(*pool, 1);
  // The join lasts until the first waiter has timed out. Were its place in the queue kept, the
  // connection released next would go to nobody and the last acquire() would fail.
  first.join();
  held.reset();
  EXPECT_TRUE(pool->acquire());
}

TEST(DbPool, ClosesConnectionsPastTheirIdleTimeOrLifetime) {
  TempDir dir;
  // Each pair makes one limit tiny and the other an hour, so only the tiny one can have closed the
  // connection.
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> limits[] = {
      {1ms, 1h},  // idle timeout
      {1h, 1ms},  // lifetime
  };
  for (const auto& [idle, lifetime] : limits) {
    DbPoolOptions options;
    options.idle_timeout = idle;
    options.max_lifetime = lifetime;
    auto pool = DbPool::open((dir / "db.sqlite3").string(), options);
    ASSERT_TRUE(pool);
    {
      auto connection = pool->acquire();
      ASSERT_TRUE(connection);
      mark(**connection);
    }
    std::this_thread::sleep_for(20ms);
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    // The marker vanished with its connection, so this one is new; the count of 1 below shows that
    // the expired one was closed and not merely passed over.
    EXPECT_FALSE(is_marked(**connection));
    EXPECT_EQ(pool->open_connections(), 1u);
  }
}

TEST(DbPool, ClosesEveryExpiredIdleConnectionNotOnlyTheNextOne) {
  TempDir dir;
  DbPoolOptions options;
  options.idle_timeout = 100ms;
  auto pool = DbPool::open((dir / "db.sqlite3").string(), options);
  ASSERT_TRUE(pool);
  std::optional<PooledConnection> older(std::move(*pool->acquire()));
  std::optional<PooledConnection> newer(std::move(*pool->acquire()));
  ASSERT_EQ(pool->open_connections(), 2u);
  // The older connection starts idling here and the newer one 200 ms later. At the next acquire()
  // they have been idle for about 200 ms and 0 ms, against a limit of 100 ms.
  older.reset();
  std::this_thread::sleep_for(200ms);
  newer.reset();
  // The newer one is still fresh and is handed out; the older one has been idle too long.
  auto connection = pool->acquire();
  ASSERT_TRUE(connection);
  EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(DbPool, ReusesAnIdleConnection) {
  TempDir dir;
  auto pool = DbPool::open((dir / "db.sqlite3").string());
  ASSERT_TRUE(pool);
  {
    auto connection = pool->acquire();
    mark(**connection);
  }
  auto connection = pool->acquire();
  EXPECT_TRUE(is_marked(**connection));
  EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(DbPool, AConnectionComesBackWithoutAnOpenTransaction) {
  TempDir dir;
  auto pool = DbPool::open((dir / "db.sqlite3").string());
  ASSERT_TRUE(pool);
  testing::exec_sql(*pool, "CREATE TABLE t (x)");
  {
    auto connection = pool->acquire();
    // BEGIN is sent as plain SQL, with no Transaction object to undo it, so the rollback has to
    // come from returning the connection to the pool.
    ASSERT_TRUE((*connection)->execute("BEGIN; INSERT INTO t VALUES (1)"));
  }
  auto connection = pool->acquire();
  // SQLite is in autocommit mode exactly when no transaction is open.
  EXPECT_TRUE(sqlite3_get_autocommit((*connection)->handle()));
  EXPECT_EQ(testing::query_value(*pool, "SELECT count(*) FROM t"), 0);
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TempDir dir;
  auto pool = DbPool::open((dir / "db.sqlite3").string());
  ASSERT_TRUE(pool);
  testing::exec_sql(*pool, "CREATE TABLE t (x)");
  {
    auto connection = pool->acquire();
    // Declared after the connection, the transaction is destroyed first and can still roll back on
    // it.
    auto transaction = (*connection)->begin();
    ASSERT_TRUE(transaction);
    ASSERT_TRUE((*connection)->execute("INSERT INTO t VALUES (1)"));
  }
  {
    auto connection = pool->acquire();
    auto transaction = (*connection)->begin();
    ASSERT_TRUE((*connection)->execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(testing::query_rows(*pool, "SELECT x FROM t"), Json::parse("[[2]]"));
}

TEST(StatementCache, KeepsAHundredStatementsPerConnection) {
  TempDir dir;
  auto pool = DbPool::open((dir / "db.sqlite3").string());
  ASSERT_TRUE(pool);
  auto connection = pool->acquire();
  Connection& c = **connection;

  for (int i = 0; i < 3; ++i) {
    auto statement = c.prepare("SELECT 1");
    ASSERT_TRUE(statement && statement->step().value_or(false));
  }
  EXPECT_EQ(prepared_statements(c), 1);

  // The texts run from "SELECT 0" to "SELECT 149", and "SELECT 1" is already cached from above.
  // That makes 150 different texts, of which 100 remain prepared.
  for (int i = 0; i < 150; ++i) {
    auto statement = c.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->step().value_or(false));
    EXPECT_EQ(statement->column_int64(0), i);
  }
  EXPECT_EQ(prepared_statements(c), 100);
}

TEST(StatementCache, ACachedStatementComesBackResetAndUnbound) {
  TempDir dir;
  auto pool = DbPool::open((dir / "db.sqlite3").string());
  ASSERT_TRUE(pool);
  auto connection = pool->acquire();
  {
    auto statement = (*connection)->prepare("SELECT ?1 UNION ALL SELECT 2");
    statement->bind(1, int64_t{7});
    ASSERT_TRUE(statement->step().value_or(false));  // left in the middle of its rows
    EXPECT_EQ(statement->column_int64(0), 7);
  }
  auto statement = (*connection)->prepare("SELECT ?1 UNION ALL SELECT 2");
  ASSERT_TRUE(statement->step().value_or(false));
  // Null proves both halves: without the reset the next row would give 2, and with the old binding
  // kept the first row would give 7.
  EXPECT_TRUE(statement->is_null(0));
}

TEST(Statement, ServesManyRowsOneAfterTheOther) {
  TempDir dir;
  auto pool = DbPool::open((dir / "db.sqlite3").string());
  ASSERT_TRUE(pool);
  testing::exec_sql(*pool, "CREATE TABLE t (x, y)");
  auto connection = pool->acquire();
  auto insert = (*connection)->prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  for (int i = 0; i < 3; ++i) {
    insert->bind(1, i).bind(2, "row " + std::to_string(i));
    ASSERT_TRUE(insert->run());
    EXPECT_EQ((*connection)->changes(), 1);
    EXPECT_EQ((*connection)->last_insert_rowid(), i + 1);
  }
  // Bindings stay until replaced.
  ASSERT_TRUE(insert->bind(1, 9).run());
  EXPECT_EQ(testing::query_rows(*pool, "SELECT x, y FROM t ORDER BY rowid"),
            Json::parse(R"x([[0, "row 0"], [1, "row 1"], [2, "row 2"], [9, "row 2"]])x"));

  // A query read to its end, then again with another value.
  auto select = (*connection)->prepare("SELECT y FROM t WHERE x >= ?1 ORDER BY x");
  // The table holds x = 0, 1, 2 and 9, so two rows are at least 2 and one is at least 9.
  for (const auto& [from, expected] : {std::pair{2, 2}, std::pair{9, 1}}) {
    select->bind(1, from);
    int rows = 0;
    while (select->step().value_or(false)) {
      ++rows;
    }
    EXPECT_EQ(rows, expected);
  }
  // Left in the middle of its rows, then reset: no bindings any more.
  select->bind(1, 0);
  ASSERT_TRUE(select->step().value_or(false));
  select->reset();
  // value_or(true) turns an error into a failure too, so only a regular end of rows passes.
  EXPECT_FALSE(select->step().value_or(true));  // x >= NULL holds for no row
}

TEST(StatementCache, TheSameTextMayBeInUseTwice) {
  TempDir dir;
  auto pool = DbPool::open((dir / "db.sqlite3").string());
  ASSERT_TRUE(pool);
  auto connection = pool->acquire();
  {
    auto outer = (*connection)->prepare("SELECT ?1");
    // The first statement is still in use, so the same text needs a second one; sharing it would
    // let this bind overwrite "outer". Once both are released, one copy remains.
    auto inner = (*connection)->prepare("SELECT ?1");
    outer->bind(1, "outer");
    inner->bind(1, "inner");
    ASSERT_TRUE(outer->step().value_or(false) && inner->step().value_or(false));
    EXPECT_EQ(outer->column_text(0), "outer");
    EXPECT_EQ(inner->column_text(0), "inner");
  }
  EXPECT_EQ(prepared_statements(**connection), 1);
}

TEST(Statement, ReportsBindAndStepErrorsAsValues) {
  TempDir dir;
  auto pool = DbPool::open((dir / "db.sqlite3").string());
  ASSERT_TRUE(pool);
  testing::exec_sql(*pool, "CREATE TABLE t (x NOT NULL)");
  auto connection = pool->acquire();

  auto bad_index = (*connection)->prepare("INSERT INTO t VALUES (?1)");
  // The statement has one parameter, so index 5 is out of range. bind() does not report this
  // itself; the error comes out of run().
  bad_index->bind(5, int64_t{1});
  auto bound = bad_index->run();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().code, SQLITE_RANGE);

  auto null_value = (*connection)->prepare("INSERT INTO t VALUES (NULL)");
  auto inserted = null_value->run();
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().text, "NOT NULL constraint failed: t.x");

  EXPECT_FALSE((*connection)->prepare("SELECT FROM nowhere"));
}

}  // namespace
}  // namespace kesto
