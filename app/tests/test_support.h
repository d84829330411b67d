// Helpers shared by the back end's tests: a temporary folder, scoped environment variables, a part
// of a test run as an unprivileged user, a fake Shell that records what the back end asked of it,
// a freshly migrated database in a temporary folder, a whole AppState built on one (TestApp), and
// small SQL helpers that read rows as JSON.
//
// Every helper is self-contained: a test makes what it needs in its own temporary folder and
// nothing survives it. FakeShell and TestApp may be used from any thread (commands run on the
// runtime's threads); the other helpers belong to the test's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/commands/dispatcher.h"
#include "app/db/db.h"
#include "app/events.h"
#include "app/json.h"
#include "app/runtime.h"
#include "app/settings/settings.h"
#include "app/shell.h"
#include "core/tests/engine_fixture.h"

namespace kesto::testing {

namespace fs = std::filesystem;

// TempDir, write_file, read_file and run_as_nobody come from the engine's test fixture.

// Sets (or, with nothing, unsets) an environment variable for the object's lifetime, then puts
// the previous value back. Set variables before starting threads that read the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Points HOME and every XDG_* base folder into `root` (XDG_DATA_HOME is unset, so the data folder
// is $HOME/.local/share), and unsets APPDATA, for the object's lifetime.
class IsolatedHome {
 public:
  explicit IsolatedHome(const fs::path& root);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// A Shell that remembers every request. The login entry is a flag the test controls: its state
// may be made unreadable, and switching it may be made to fail with a given text.
class FakeShell : public Shell {
 public:
  struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
  };
  struct Warning {
    std::string target;
    std::string text;
    bool operator==(const Warning&) const = default;
  };

  void show_notification(const std::string& title, const std::string& body) override;
  std::optional<bool> login_entry_enabled() override;
  tl::expected<void, std::string> set_login_entry(bool enabled) override;
  void show_main_window() override;
  void request_exit(int code) override;
  void diagnostic_warning(std::string_view target, std::string_view text) override;

  // The entry's state as the shell reports it; nothing makes it unreadable.
  void set_login_state(std::optional<bool> state);
  // When set, switching the entry fails with this text and leaves the state as it is.
  void fail_login_changes(std::optional<std::string> error);

  std::vector<Notification> notifications() const;
  std::vector<bool> login_changes() const;  // every switch asked for, in order
  std::vector<int> exit_requests() const;
  std::vector<Warning> warnings() const;
  int main_window_requests() const;

 private:
  mutable std::mutex mutex_;
  std::optional<bool> login_state_ = false;
  std::optional<std::string> login_error_;
  std::vector<Notification> notifications_;
  std::vector<bool> login_changes_;
  std::vector<int> exit_requests_;
  std::vector<Warning> warnings_;
  int main_window_requests_ = 0;
};

// Opens (creating it and its folder) and migrates the database file `file`; throws on an error.
DbPool open_test_database(const fs::path& file, DbPoolOptions options = {});

// The rows of a query as a JSON array of arrays: integers, reals, texts and nulls as themselves,
// blobs as lower-case hexadecimal text. The test fails (and gets an empty array) on an error.
Json query_rows(const DbPool& pool, std::string_view sql);
// The first column of the first row, as query_rows gives it; null when there is no row.
Json query_value(const DbPool& pool, std::string_view sql);
// Runs one or more statements; the test fails on an error.
void exec_sql(const DbPool& pool, std::string_view sql);
// job_id, run_id, level and message of every log line, oldest first, as query_rows gives them.
Json log_lines(const DbPool& pool);

// A running back end without a shell's main loop: a temporary folder holding a migrated
// backup_app.sqlite3, a small runtime, an event bus, a FakeShell and the AppState built on them,
// and a dispatcher. Destroying it stops the runtime before the state goes.
class TestApp {
 public:
  explicit TestApp(AppSettings settings = {});
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  // Runs a command through the dispatcher and waits for its outcome, then for the work it left for
  // after its answer. `arguments` is the argument object (or any JSON text, for tests of malformed
  // input, through the string overload).
  CommandOutcome call(std::string_view name, const Json& arguments = Json::object());
  CommandOutcome call_raw(std::string_view name, std::string_view arguments);

  // The answer of a command that must succeed; the test fails (and gets null) otherwise.
  Json answer(std::string_view name, const Json& arguments = Json::object());

  const fs::path& folder() const { return dir_.path(); }
  fs::path database_file() const;
  DbPool& db() { return state_->db; }
  AppState& state() { return *state_; }
  FakeShell& shell() { return shell_; }
  EventBus& events() { return events_; }
  Runtime& runtime() { return runtime_; }
  Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  TempDir dir_;
  FakeShell shell_;
  EventBus events_;
  Runtime runtime_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Records every event emitted on a bus while it lives.
class EventRecorder {
 public:
  explicit EventRecorder(EventBus& bus);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  struct Event {
    std::string name;
    Json payload;
  };
  std::vector<Event> events() const;

 private:
  EventBus& bus_;
  uint64_t subscription_ = 0;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace kesto::testing
