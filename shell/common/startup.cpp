#include "shell/common/startup.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <future>

#include "app/app_state.h"
#include "app/autostart/autostart.h"
#include "app/db/data_dir.h"
#include "app/db/migrations.h"
#include "app/maintenance/maintenance.h"
#include "app/runs/runs.h"
#include "app/scheduler/scheduler.h"
#include "app/watch/watch.h"

namespace kesto {
namespace {

struct Initialised {
  DbPool pool;
  AppSettings settings;
};

tl::expected<Initialised, std::string> initialise() {
  auto path = resolve_database_path();
  if (!path) {
    return tl::unexpected(path.error());
  }
  // One process per data folder: two would run two schedulers over the same jobs and stores.
  if (auto claimed = claim_data_folder(*path); !claimed) {
    return tl::unexpected(claimed.error());
  }
  auto pool = open_database(*path);
  if (!pool) {
    return tl::unexpected(pool.error());
  }
  AppSettings settings = load_settings(*pool);
  return Initialised{std::move(*pool), std::move(settings)};
}

void startup_task(AppState& state) {
  restore_watches(state);
  (void)purge_logs(state.db, current_settings(state).log_retention_days);
}

}  // namespace

tl::expected<std::unique_ptr<AppState>, std::string> build_app_state(Shell& shell, EventBus& events,
                                                                     Runtime& runtime) {
  // Blocks of 2 MiB and more (a large catalogue's tables) come straight from the system and go
  // back to it when freed, and a heap gives back what it holds beyond 8 MiB at its end (as much
  // as the content a run reads ahead). Left to itself, glibc raises both thresholds after the
  // first large block is freed, and an idle application keeps tens of megabytes that its last run
  // no longer uses.
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // A walk keeps each folder on its way open, so that a deep tree is never looked up by long
  // paths again and again; the default soft limit of 1,024 descriptors would cut that short.
  if (struct rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 65536);
    if (files.rlim_cur < wanted) {
      files.rlim_cur = wanted;
      (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  std::promise<tl::expected<Initialised, std::string>> done;
  auto result = done.get_future();
  runtime.spawn([&done] { done.set_value(initialise()); });
  auto initialised = result.get();
  if (!initialised) {
    return tl::unexpected(initialised.error());
  }
  return std::make_unique<AppState>(std::move(initialised->pool), std::move(initialised->settings),
                                    shell, events, runtime);
}

void start_background_activities(AppState& state) {
  apply_launch_at_login(state.shell, current_settings(state).launch_at_login);
  end_interrupted_runs(state.db);
  state.runtime.spawn([&state] { startup_task(state); });
  SchedulerLoop::start(state);
}

std::string launch_failure_text(const std::string& error) {
  return std::string(kLaunchFailure) + " : " + error;
}

}  // namespace kesto
