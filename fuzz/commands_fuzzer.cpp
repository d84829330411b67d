// The argument decoder of every command: the first byte picks a command, the rest is its argument
// text, run through the dispatcher of one back end on a temporary database (HOME and the XDG
// folders point into a temporary folder too). Commands that copy files, watch folders, compact the
// database or end the process are left out: they reach beyond the temporary folder or outlive one
// input.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/commands/dispatcher.h"
#include "app/db/data_dir.h"
#include "app/db/db.h"
#include "app/db/migrations.h"
#include "app/events.h"
#include "app/runtime.h"
#include "app/settings/settings.h"
#include "app/shell.h"

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kLeftOut = {
    "quit_application",     "run_backup",      "run_due_jobs_now", "restore_files",
    "verify_restore_point", "start_watch_job", "run_maintenance"};

class QuietShell : public kesto::Shell {
 public:
  void show_notification(const std::string&, const std::string&) override {}
  std::optional<bool> login_entry_enabled() override { return enabled_; }
  tl::expected<void, std::string> set_login_entry(bool enabled) override {
    enabled_ = enabled;
    return {};
  }
  void show_main_window() override {}
  void request_exit(int) override { std::abort(); }  // no command left in may end the process
  void diagnostic_warning(std::string_view, std::string_view) override {}

 private:
  bool enabled_ = false;
};

fs::path make_folder() {
  std::string pattern = (fs::temp_directory_path() / "kesto-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  return pattern;
}

struct Backend {
  fs::path folder = make_folder();
  QuietShell shell;
  kesto::EventBus events;
  kesto::Runtime runtime{2, 2};
  std::unique_ptr<kesto::AppState> state;
  std::unique_ptr<kesto::Dispatcher> dispatcher;
  std::vector<std::string_view> commands;

  Backend() {
    ::setenv("HOME", folder.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("APPDATA");
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      ::setenv(name, (folder / name).c_str(), 1);
    }
    auto pool = kesto::DbPool::open((folder / kesto::kDatabaseFileName).string(), {});
    if (!pool || !kesto::run_migrations(*pool)) {
      std::abort();
    }
    state = std::make_unique<kesto::AppState>(std::move(*pool), kesto::AppSettings{}, shell, events,
                                              runtime);
    dispatcher = std::make_unique<kesto::Dispatcher>(*state);
    for (const kesto::CommandSpec& command : kesto::command_table()) {
      bool left_out = false;
      for (std::string_view name : kLeftOut) {
        left_out = left_out || name == command.name;
      }
      if (!left_out) {
        commands.push_back(command.name);
      }
    }
  }
};

Backend& backend() {
  static Backend* instance = [] {
    auto* made = new Backend();  // lives until the process ends: runtime threads use it
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(backend().folder, ignored);
    });
    return made;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  Backend& app = backend();
  std::string_view name = app.commands[data[0] % app.commands.size()];
  std::string_view arguments(reinterpret_cast<const char*>(data + 1), size - 1);
  app.dispatcher->dispatch_and_wait(name, arguments);
  return 0;
}
