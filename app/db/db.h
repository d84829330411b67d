// The thin layer over the SQLite C API that the back end uses: a pool of connections (DbPool), a
// pooled connection with its cache of prepared statements, statements that bind every value as a
// parameter, and transactions that roll back unless committed.
//
// DbPool is a cheap handle: copies share one set of connections and may be used from any thread.
// A PooledConnection, and every Statement or Transaction made from it, belongs to one thread at a
// time and goes back to the pool when the PooledConnection is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace kesto {

struct DbError {
  std::string text;  // the database engine's own wording
  int code = 0;      // SQLite result code, 0 for errors of the pool itself
};

template <typename T>
using DbResult = tl::expected<T, DbError>;

class Connection;
struct StatementCache;

// A prepared statement. Binding indexes start at 1, column indexes at 0. A statement taken from the
// connection's cache is reset and its bindings cleared when this object goes away.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  // Binds text without copying it: it must stay unchanged until the statement has run.
  Statement& bind_unowned(int index, std::string_view text);
  Statement& bind_blob(int index, const void* data, size_t size);
  Statement& bind_null(int index);
  Statement& bind(int index, std::nullopt_t) { return bind_null(index); }
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // True when a row is available, false when the statement is done. A statement that is done
  // keeps its bindings and may be bound again and re-run, so one statement serves many rows.
  DbResult<bool> step();
  // Steps to the end, ignoring rows; for statements that return none.
  DbResult<void> run();
  // Back to the start with no bindings, for a statement left in the middle of its rows.
  void reset();

  bool is_null(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::optional<int64_t> column_optional_int64(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  // The column's text without a copy, valid until the next step, reset or end of the statement.
  std::string_view column_view(int column) const;
  std::optional<std::string_view> column_optional_view(int column) const;
  std::string column_blob(int column) const;

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* stmt, bool cached);

  Connection* owner_;
  sqlite3_stmt* stmt_;
  bool cached_;
  DbError bind_error_;
};

// Rolls back on destruction unless commit() succeeded. Begins with BEGIN IMMEDIATE, so the write
// lock is taken at once (waiting up to the busy timeout) instead of failing at the first write.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  DbResult<void> commit();

 private:
  friend class Connection;
  explicit Transaction(Connection* owner) : owner_(owner) {}
  Connection* owner_;
};

class Connection {
 public:
  static constexpr size_t kStatementCacheSize = 100;

  // Opens one connection with the program's settings (WAL, foreign keys, synchronous NORMAL, busy
  // timeout 10 s), creating the file if needed.
  static DbResult<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement from the cache (the most recently used 100 texts are kept prepared).
  DbResult<Statement> prepare(std::string_view sql);
  // Runs a text of one or more statements without caching; for migrations and one-off commands.
  DbResult<void> execute(std::string_view sql);
  DbResult<Transaction> begin();

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }
  // How long a statement waits for another writer's lock before failing with "database is
  // locked" (10 s when opened). Set it back before the connection returns to the pool.
  void set_busy_timeout(std::chrono::milliseconds wait);
  DbError last_error() const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  void release(sqlite3_stmt* stmt);

  sqlite3* db_;
  std::unique_ptr<StatementCache> cache_;
};

class PooledConnection;

struct DbPoolOptions {
  size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout{15'000};
  std::chrono::milliseconds idle_timeout{10 * 60'000};
  std::chrono::milliseconds max_lifetime{30 * 60'000};
};

class DbPool {
 public:
  // Opens the pool and its first connection at once, so an unusable file fails here.
  static DbResult<DbPool> open(const std::string& path, DbPoolOptions options = {});

  // Waits (first come, first served) up to the acquire timeout for a connection. Idle connections
  // past their idle timeout or lifetime are closed instead of handed out; the one handed out has
  // just answered a test query.
  DbResult<PooledConnection> acquire() const;

  const std::string& path() const;
  size_t open_connections() const;
  // Callers currently waiting in acquire().
  size_t waiting() const;

 private:
  struct Shared;
  explicit DbPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  friend class PooledConnection;
};

class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }

 private:
  friend class DbPool;
  PooledConnection(std::shared_ptr<DbPool::Shared> pool, std::unique_ptr<Connection> connection,
                   std::chrono::steady_clock::time_point created);
  std::shared_ptr<DbPool::Shared> pool_;
  std::unique_ptr<Connection> connection_;
  std::chrono::steady_clock::time_point created_;
};

// Changes how long the statements of one pooled connection wait for the write lock, for the life
// of the object, then puts the usual 10 s back.
class BusyTimeout {
 public:
  BusyTimeout(Connection& connection, std::chrono::milliseconds wait) : connection_(connection) {
    connection_.set_busy_timeout(wait);
  }
  ~BusyTimeout() { connection_.set_busy_timeout(kDefault); }
  BusyTimeout(const BusyTimeout&) = delete;
  BusyTimeout& operator=(const BusyTimeout&) = delete;

  static constexpr std::chrono::milliseconds kDefault{10'000};

 private:
  Connection& connection_;
};

// Prepares `sql` on a pooled connection, lets `bind` fill it and runs it to its end, waiting at
// most `wait` for the write lock: the number of rows it changed.
template <typename Bind>
DbResult<int64_t> run_change(const DbPool& pool, std::string_view sql, Bind bind,
                             std::chrono::milliseconds wait = BusyTimeout::kDefault) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  BusyTimeout patience(**connection, wait);
  auto statement = (*connection)->prepare(sql);
  if (!statement) {
    return tl::unexpected(statement.error());
  }
  bind(*statement);
  if (auto done = statement->run(); !done) {
    return tl::unexpected(done.error());
  }
  return (*connection)->changes();
}

}  // namespace kesto
