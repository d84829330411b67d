/*
 * Wraps SQLite connections, statements and transactions in owning objects and lends the
 * connections from a bounded pool. A caller acquires a PooledConnection, prepares a Statement on
 * it, binds and steps; the destructors then undo the chain, handing the statement back to the
 * cache, rolling back what was not committed and returning the connection. Statement and
 * Transaction keep a plain pointer to their Connection, so they must be destroyed before it goes
 * back. The pool's mutable state sits behind one mutex, and waiting callers are served in ticket
 * order.
 */
#include "app/db/db.h"

#include "app/db/path_like.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

#include <sqlite3.h>

namespace kesto {

// Holds at most one entry per SQL text. An entry marked in_use is lent to a live Statement and
// must be neither handed out again nor finalized until release() clears the mark.
struct StatementCache {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
  };
  std::list<Entry> entries;  // most recently used first
};

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection* owner, sqlite3_stmt* stmt, bool cached)
    : owner_(owner), stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_),
      stmt_(other.stmt_),
      cached_(other.cached_),
      bind_error_(std::move(other.bind_error_)) {
  // A null stmt_ marks the moved-from object, so its destructor neither releases nor finalizes the
  // handle a second time.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) {
    return;
  }
  if (cached_) {
    owner_->release(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

namespace {

// Keeps only the first failure, since later binds in a chain would otherwise hide the cause. The
// error stays until step() reports it, which is what lets bind() return the statement itself.
void note_bind(sqlite3* db, int rc, DbError& error) {
  if (rc != SQLITE_OK && error.code == 0) {
    error = DbError{sqlite3_errmsg(db), rc};
  }
}

}  // namespace

Statement& Statement::bind(int index, int64_t value) {
  note_bind(owner_->db_, sqlite3_bind_int64(stmt_, index, value), bind_error_);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind(owner_->db_, sqlite3_bind_double(stmt_, index, value), bind_error_);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite take its own copy during the call, so a temporary string may be
// passed.
Statement& Statement::bind(int index, std::string_view text) {
  note_bind(
      owner_->db_,
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
      bind_error_);
  return *this;
}

Statement& Statement::bind_unowned(int index, std::string_view text) {
  note_bind(owner_->db_,
            sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8),
            bind_error_);
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, size_t size) {
  note_bind(owner_->db_, sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT),
            bind_error_);
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(owner_->db_, sqlite3_bind_null(stmt_, index), bind_error_);
  return *this;
}

DbResult<bool> Statement::step() {
  // A statement with a failed bind never runs, as it would otherwise execute with a missing value.
  // Only reset() clears the error; until then each step() returns it again.
  if (bind_error_.code != 0) {
    return tl::unexpected(bind_error_);
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    // Ready for the next values at once: SQLite refuses new bindings until a reset.
    sqlite3_reset(stmt_);
    return false;
  }
  // The message is copied before the reset, because it belongs to the connection and later calls
  // may replace it.
  DbError error{sqlite3_errmsg(owner_->db_), rc};
  sqlite3_reset(stmt_);
  return tl::unexpected(std::move(error));
}

// The result of sqlite3_reset is ignored because it only repeats the failure of the last step,
// which step() has already returned.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = DbError{};
}

DbResult<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) {
      return tl::unexpected(row.error());
    }
    if (!*row) {
      return {};
    }
  }
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

// The text is fetched before its size: the fetch may convert the value, and the byte count must be
// that of the converted text. Building from the size also keeps any embedded zero bytes.
std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
}

// The null test comes first because SQLite reads NULL as 0, which could not be told from a stored
// 0.
std::optional<int64_t> Statement::column_optional_int64(int column) const {
  if (is_null(column)) {
    return std::nullopt;
  }
  return column_int64(column);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) {
    return std::nullopt;
  }
  return column_text(column);
}

std::string_view Statement::column_view(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text), size);
}

std::optional<std::string_view> Statement::column_optional_view(int column) const {
  if (is_null(column)) {
    return std::nullopt;
  }
  return column_view(column);
}

std::string Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Transaction&& other) noexcept : owner_(other.owner_) {
  other.owner_ = nullptr;
}

// Covers both a transaction never committed and one whose commit failed. The result is dropped, as
// a destructor cannot report it, and SQLite may already have rolled back by itself after some
// errors.
Transaction::~Transaction() {
  if (owner_ != nullptr) {
    sqlite3_exec(owner_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

DbResult<void> Transaction::commit() {
  if (owner_ == nullptr) {
    return {};
  }
  auto done = owner_->execute("COMMIT");
  // Ownership is given up only on success, so after a failure, such as a busy database, the caller
  // may try commit() again or let the destructor roll back. A further commit() after success does
  // nothing and succeeds.
  if (done) {
    owner_ = nullptr;
  }
  return done;
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::~Connection() {
  // The cache owns its prepared statements, so they are finalized here before the handle is
  // closed.
  for (auto& entry : cache_->entries) {
    sqlite3_finalize(entry.stmt);
  }
  sqlite3_close_v2(db_);
}

// A wait of zero or less turns waiting off, and a locked database then fails at once.
void Connection::set_busy_timeout(std::chrono::milliseconds wait) {
  sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails; it carries the detailed message and
    // must still be closed. Without one, the general text for the code is used.
    DbError error{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc};
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(error));
  }
  // From here the object owns the handle, so each early return below closes it.
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  if (register_path_like(db) != SQLITE_OK) {
    return tl::unexpected(connection->last_error());
  }
  sqlite3_busy_timeout(db, static_cast<int>(BusyTimeout::kDefault.count()));
  // A commit moves the journal into the database file only beyond 64 MiB of journal: a run's
  // catalogue is moved afterwards, off the run's answer (see tidy_after_answer() of the runs).
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON",
                             "PRAGMA synchronous = NORMAL", "PRAGMA wal_autocheckpoint = 16384"}) {
    // The checkpoint limit counts pages: 16384 at SQLite's default of 4096 bytes make 64 MiB.
    // Foreign keys, the synchronous level and this limit are settings of the connection, so every
    // new one must run the list.
    if (auto done = connection->execute(pragma); !done) {
      return tl::unexpected(done.error());
    }
  }
  return connection;
}

DbError Connection::last_error() const {
  return DbError{sqlite3_errmsg(db_), sqlite3_errcode(db_)};
}

// Looks the exact text up in the cache and compiles it on a miss. The result is uncached, and
// finalized after use, when the same text is already lent or when all cached entries are in use.
DbResult<Statement> Connection::prepare(std::string_view sql) {
  auto& entries = cache_->entries;
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const StatementCache::Entry& e) { return e.sql == sql; });
  if (found != entries.end() && !found->in_use) {
    found->in_use = true;
    // Moving the entry to the front records the use and leaves the iterator valid, so it can still
    // be read on the next line.
    entries.splice(entries.begin(), entries, found);
    return Statement(this, found->stmt, true);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    return tl::unexpected(DbError{sqlite3_errmsg(db_), rc});
  }
  if (found != entries.end()) {
    // The same text is already in use on this connection (a nested query): this one is not kept.
    return Statement(this, stmt, false);
  }
  if (entries.size() >= kStatementCacheSize) {
    // Searching from the back finds the least recently used entry that nobody holds.
    auto victim = std::find_if(entries.rbegin(), entries.rend(),
                               [](const StatementCache::Entry& e) { return !e.in_use; });
    if (victim != entries.rend()) {
      sqlite3_finalize(victim->stmt);
      // A reverse iterator's base() points one element past it, hence the step first: in A, B, C
      // with C as victim, next(victim) is B and its base() is C.
      entries.erase(std::next(victim).base());
    } else {
      return Statement(this, stmt, false);
    }
  }
  entries.push_front({std::string(sql), stmt, true});
  return Statement(this, stmt, true);
}

// The reset ends any read the statement still had open, and clearing the bindings drops pointers
// left by bind_unowned() before the entry is lent again.
void Connection::release(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& entry : cache_->entries) {
    if (entry.stmt == stmt) {
      entry.in_use = false;
      return;
    }
  }
  sqlite3_finalize(stmt);  // evicted while in use cannot happen, but never leak it
}

DbResult<void> Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is copied into the error before SQLite's own buffer is freed.
    DbError error{message != nullptr ? message : sqlite3_errstr(rc), rc};
    sqlite3_free(message);
    return tl::unexpected(std::move(error));
  }
  return {};
}

// SQLite does not nest BEGIN, so calling this inside an open transaction returns an error.
DbResult<Transaction> Connection::begin() {
  if (auto done = execute("BEGIN IMMEDIATE"); !done) {
    return tl::unexpected(done.error());
  }
  return Transaction(this);
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

// ---------------------------------------------------------------------------------------------
// DbPool

struct DbPool::Shared {
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  std::string path;
  DbPoolOptions options;
  std::mutex mutex;
  std::condition_variable available;
  std::vector<Idle> idle;      // most recently returned last
  std::deque<uint64_t> queue;  // tickets of waiting callers, in arrival order
  uint64_t next_ticket = 0;
  // Counts idle connections, lent ones and those still being opened; this total is what
  // max_connections limits.
  size_t open = 0;

  // Closes every idle connection past its idle time or lifetime, not only the one that would be
  // handed out next: the most recently returned is reused first, so an older one could otherwise
  // stay open for good. Called with `mutex` held.
  void close_expired() {
    const auto now = Clock::now();
    std::erase_if(idle, [&](const Idle& entry) {
      const bool expired = now - entry.idle_since > options.idle_timeout ||
                           now - entry.created > options.max_lifetime;
      if (expired) {
        --open;
      }
      return expired;
    });
  }

  // The count of open connections stays as it is, because the connection only changes hands. Its
  // creation time travels with it, so reuse does not extend its lifetime.
  void give_back(std::unique_ptr<Connection> connection, Clock::time_point created) {
    {
      std::lock_guard lock(mutex);
      idle.push_back({std::move(connection), created, Clock::now()});
    }
    // Wakes all waiters because only the one at the head of the queue may proceed; waking a single
    // one could pick another, which would go back to sleep.
    available.notify_all();
  }
};

DbResult<DbPool> DbPool::open(const std::string& path, DbPoolOptions options) {
  auto first = Connection::open(path);
  if (!first) {
    return tl::unexpected(first.error());
  }
  auto shared = std::make_shared<Shared>();
  shared->path = path;
  shared->options = options;
  // The first connection starts out idle but already counts against the limit.
  shared->open = 1;
  const auto now = Shared::Clock::now();
  shared->idle.push_back({std::move(*first), now, now});
  return DbPool(std::move(shared));
}

const std::string& DbPool::path() const {
  return shared_->path;
}

size_t DbPool::open_connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open;
}

size_t DbPool::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

namespace {

bool answers_test_query(Connection& connection) {
  return sqlite3_exec(connection.handle(), "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

// Only the caller at the head of the queue may take or open a connection, so a newcomer cannot
// overtake one that waits. It tries idle connections first, then opens a new one while the limit
// allows, and otherwise sleeps until a return, a departure from the queue or the deadline.
DbResult<PooledConnection> DbPool::acquire() const {
  using Clock = Shared::Clock;
  Shared& pool = *shared_;
  const auto deadline = Clock::now() + pool.options.acquire_timeout;
  std::unique_lock lock(pool.mutex);
  const uint64_t ticket = pool.next_ticket++;
  pool.queue.push_back(ticket);
  // Must be called with the mutex held. The others are notified because the head may have changed,
  // and the new head may find a connection or a free slot.
  auto leave_queue = [&] {
    pool.queue.erase(std::find(pool.queue.begin(), pool.queue.end(), ticket));
    pool.available.notify_all();
  };
  while (true) {
    if (pool.queue.front() == ticket) {
      pool.close_expired();
      while (!pool.idle.empty()) {
        Shared::Idle candidate = std::move(pool.idle.back());
        pool.idle.pop_back();
        if (!answers_test_query(*candidate.connection)) {
          --pool.open;
          continue;  // the connection closes as `candidate` goes away
        }
        leave_queue();
        return PooledConnection(shared_, std::move(candidate.connection), candidate.created);
      }
      if (pool.open < pool.options.max_connections) {
        // The slot is reserved before unlocking, so the limit holds while the file is opened
        // without blocking returns and other callers. The ticket stays at the head meanwhile; a
        // failed open gives the slot back.
        ++pool.open;
        lock.unlock();
        auto fresh = Connection::open(pool.path);
        lock.lock();
        if (!fresh) {
          --pool.open;
          leave_queue();
          return tl::unexpected(fresh.error());
        }
        leave_queue();
        return PooledConnection(shared_, std::move(*fresh), Clock::now());
      }
    }
    if (pool.available.wait_until(lock, deadline) == std::cv_status::timeout &&
        Clock::now() >= deadline) {
      // The ticket must go even on failure: left at the head, it would block every later caller.
      leave_queue();
      return tl::unexpected(DbError{"pool timed out while waiting for an open connection", 0});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<DbPool::Shared> pool,
                                   std::unique_ptr<Connection> connection,
                                   std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), connection_(std::move(connection)), created_(created) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      connection_(std::move(other.connection_)),
      created_(other.created_) {}

PooledConnection::~PooledConnection() {
  // A moved-from object has neither pointer and returns nothing. The shared pointer keeps the
  // pool's state alive even if the last DbPool handle is already gone.
  if (connection_ && pool_) {
    // Autocommit off means a transaction is still open; the next borrower would inherit it and its
    // locks, so it is rolled back first.
    if (!sqlite3_get_autocommit(connection_->handle())) {
      sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    pool_->give_back(std::move(connection_), created_);
  }
}

}  // namespace kesto
