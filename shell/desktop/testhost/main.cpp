// kesto-backup-testhost: the desktop application with two hooks for the shell's tests, which
// need running backups without doing real file work:
//   KESTO_TEST_FAKE_RUNS=N    registers N running backups (jobs 1..N) once AppState exists;
//   KESTO_TEST_FLAGS_FILE=F   receives on exit one line per registered run: "<job id> <0|1>",
//                             1 when its cancellation flag was raised.
// Built for the tests only; the product binary is kesto-backup.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "shell/desktop/desktop_shell.h"

namespace {

std::vector<std::shared_ptr<std::atomic<bool>>> g_flags;

}  // namespace

int main(int argc, char** argv) {
  kesto::DesktopHooks hooks;
  hooks.after_setup = [](kesto::AppState& state) {
    const char* count = std::getenv("KESTO_TEST_FAKE_RUNS");
    const int runs = count != nullptr ? std::atoi(count) : 0;
    for (int job = 1; job <= runs; ++job) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      g_flags.push_back(flag);
      state.runs.try_insert(job, kesto::RunningRuns::Entry{flag, 1000 + job});
    }
  };
  hooks.before_exit = [] {
    const char* file = std::getenv("KESTO_TEST_FLAGS_FILE");
    if (file == nullptr) {
      return;
    }
    std::ofstream out(file, std::ios::trunc);
    for (size_t i = 0; i < g_flags.size(); ++i) {
      out << (i + 1) << ' ' << (g_flags[i]->load() ? 1 : 0) << '\n';
    }
  };
  kesto::run_desktop_application(argc, argv, std::move(hooks));
}
