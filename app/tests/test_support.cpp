/*
 * Gives the app tests an environment that is put back afterwards, a shell that records what it is
 * asked, SQL helpers, an application on a temporary database and a recorder of events. A test's
 * call travels as JSON text through the dispatcher to an AppState whose shell is the fake one; its
 * effects are then read back by SQL or from the recordings. The recorders lock a mutex and return
 * copies, since other threads may still be adding to them. Most database helpers report a failure
 * to gtest and go on, while open_test_database throws.
 */
#include "app/tests/test_support.h"

#include <grp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/db/data_dir.h"
#include "app/db/migrations.h"

namespace kesto::testing {

// ---------------------------------------------------------------------------------------------
// Folders, environment, users

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(process_env(name_.c_str())) {
  // No value means the variable is removed, which is not the same as setting it to an empty text.
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Puts back what the constructor found, including the absence of the variable. Two objects for one
// name must therefore end in the reverse order of their creation.
ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

IsolatedHome::IsolatedHome(const fs::path& root) {
  auto set = [&](const char* name, std::optional<std::string> value) {
    // The ScopedEnv objects live in vars_, so the changes last as long as this object. Each name
    // is set once, so the order in which they are undone does not matter.
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  };
  set("HOME", root.string());
  set("XDG_DATA_HOME", std::nullopt);
  set("XDG_CONFIG_HOME", (root / ".config").string());
  set("XDG_STATE_HOME", (root / ".local/state").string());
  set("XDG_CACHE_HOME", (root / ".cache").string());
  set("XDG_RUNTIME_DIR", (root / "run").string());
  set("APPDATA", std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// FakeShell

void FakeShell::show_notification(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body});
}

std::optional<bool> FakeShell::login_entry_enabled() {
  std::lock_guard lock(mutex_);
  return login_state_;
}

tl::expected<void, std::string> FakeShell::set_login_entry(bool enabled) {
  std::lock_guard lock(mutex_);
  // The attempt is recorded before the error check, so login_changes() also lists switches that
  // failed; login_state_ moves only on success.
  login_changes_.push_back(enabled);
  if (login_error_) {
    return tl::unexpected(*login_error_);
  }
  login_state_ = enabled;
  return {};
}

void FakeShell::show_main_window() {
  std::lock_guard lock(mutex_);
  ++main_window_requests_;
}

void FakeShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_requests_.push_back(code);
}

void FakeShell::diagnostic_warning(std::string_view target, std::string_view text) {
  std::lock_guard lock(mutex_);
  warnings_.push_back({std::string(target), std::string(text)});
}

void FakeShell::set_login_state(std::optional<bool> state) {
  std::lock_guard lock(mutex_);
  login_state_ = state;
}

void FakeShell::fail_login_changes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // The error stays in force for each later switch until it is replaced or cleared with nothing.
  login_error_ = std::move(error);
}

std::vector<FakeShell::Notification> FakeShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<bool> FakeShell::login_changes() const {
  std::lock_guard lock(mutex_);
  return login_changes_;
}

std::vector<int> FakeShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

std::vector<FakeShell::Warning> FakeShell::warnings() const {
  std::lock_guard lock(mutex_);
  return warnings_;
}

int FakeShell::main_window_requests() const {
  std::lock_guard lock(mutex_);
  return main_window_requests_;
}

// ---------------------------------------------------------------------------------------------
// Database helpers

DbPool open_test_database(const fs::path& file, DbPoolOptions options) {
  // SQLite creates a database file but not its folder.
  fs::create_directories(file.parent_path());
  auto pool = DbPool::open(file.string(), options);
  if (!pool) {
    // Throws because there is no pool to return, and a test could not go on without one.
    throw std::runtime_error("cannot open " + file.string() + ": " + pool.error().text);
  }
  if (auto migrated = run_migrations(*pool); !migrated) {
    throw std::runtime_error("cannot migrate " + file.string() + ": " + migrated.error());
  }
  return std::move(*pool);
}

namespace {

// Goes by the type of the stored value, not the declared type of the column, since SQLite lets
// them differ. Text is taken with its byte count, so an embedded zero byte does not cut it short.
Json column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      static const char* digits = "0123456789abcdef";
      std::string hex;
      for (int i = 0; i < size; ++i) {
        // High half first: the byte 0xaf gives "af".
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
      }
      return hex;
    }
    // What is left is SQL NULL, which becomes a JSON null.
    default:
      return nullptr;
  }
}

}  // namespace

// Each row is an array in column order, without column names. A failure marks the test as failed
// and returns the rows read so far, so callers always get an array.
Json query_rows(const DbPool& pool, std::string_view sql) {
  Json rows = Json::array();
  auto connection = pool.acquire();
  if (!connection) {
    ADD_FAILURE() << "no connection: " << connection.error().text;
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement in the text is compiled.
  if (sqlite3_prepare_v2((*connection)->handle(), sql.data(), static_cast<int>(sql.size()), &stmt,
                         nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot prepare `" << sql << "`: " << sqlite3_errmsg((*connection)->handle());
    return rows;
  }
  int rc = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Json row = Json::array();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      row.push_back(column_value(stmt, i));
    }
    rows.push_back(std::move(row));
  }
  // The loop also ends on an error, so anything but SQLITE_DONE means the rows may be incomplete.
  if (rc != SQLITE_DONE) {
    ADD_FAILURE() << "`" << sql << "` failed: " << sqlite3_errmsg((*connection)->handle());
  }
  // Finalised after the message is read, and while the connection is still held.
  sqlite3_finalize(stmt);
  return rows;
}

// Null stands both for "no row" and for a NULL in the first column; count rows where the
// difference matters.
Json query_value(const DbPool& pool, std::string_view sql) {
  const Json rows = query_rows(pool, sql);
  if (rows.empty() || rows[0].empty()) {
    return nullptr;
  }
  return rows[0][0];
}

void exec_sql(const DbPool& pool, std::string_view sql) {
  auto connection = pool.acquire();
  if (!connection) {
    ADD_FAILURE() << "no connection: " << connection.error().text;
    return;
  }
  if (auto done = (*connection)->execute(sql); !done) {
    ADD_FAILURE() << "`" << sql << "` failed: " << done.error().text;
  }
}

// Ordered by id, so tests can compare the whole log with a literal array.
Json log_lines(const DbPool& pool) {
  return query_rows(pool, "SELECT job_id, run_id, level, message FROM backup_logs ORDER BY id");
}

// ---------------------------------------------------------------------------------------------
// TestApp

TestApp::TestApp(AppSettings settings) : runtime_(2, 2) {
  // The order matters: the state takes over the migrated pool, and the dispatcher needs the
  // finished state.
  DbPool pool = open_test_database(database_file());
  state_ =
      std::make_unique<AppState>(std::move(pool), std::move(settings), shell_, events_, runtime_);
  dispatcher_ = std::make_unique<Dispatcher>(*state_);
}

TestApp::~TestApp() {
  // Runs before the members are destroyed, so the runtime is stopped while the state, shell and
  // events still exist.
  runtime_.stop();
}

fs::path TestApp::database_file() const {
  return dir_.path() / kDatabaseFileName;
}

CommandOutcome TestApp::call(std::string_view name, const Json& arguments) {
  return call_raw(name, arguments.dump());
}

// Takes the arguments as text, so a test can send what a Json value cannot express, such as a
// duplicate key.
CommandOutcome TestApp::call_raw(std::string_view name, std::string_view arguments) {
  CommandOutcome outcome = dispatcher_->dispatch_and_wait(name, arguments);
  // Waits for the work queued behind the answer, so a test that looks at the database or the shell
  // next sees its effects.
  state_->after_answers.wait_idle();
  return outcome;
}

// For calls that must succeed: another outcome fails the test and gives null, and the message
// includes the body for diagnosis. Use call() to examine an error.
Json TestApp::answer(std::string_view name, const Json& arguments) {
  CommandOutcome outcome = call(name, arguments);
  if (outcome.kind != CommandOutcome::Kind::answer) {
    ADD_FAILURE() << name << " " << arguments.dump() << " did not answer: " << outcome.body.dump();
    return nullptr;
  }
  return std::move(outcome.body);
}

// ---------------------------------------------------------------------------------------------
// EventRecorder

EventRecorder::EventRecorder(EventBus& bus) : bus_(bus) {
  // The callback captures this, so the recorder must stay at one address while subscribed. Events
  // are copied because the name is only a view.
  subscription_ = bus_.subscribe([this](std::string_view name, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  });
}

EventRecorder::~EventRecorder() {
  // Without this the bus would keep a callback into a destroyed recorder.
  bus_.unsubscribe(subscription_);
}

std::vector<EventRecorder::Event> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace kesto::testing
