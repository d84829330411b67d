// AppState: the one shared state of the running application, created at start-up and handed to
// every command and background task. It lives until the process ends and is never rebuilt; only
// the settings inside it are replaced. Each member guards itself (its own mutex, a read-write lock
// for the settings, an atomic flag), and no code holds two of these locks at once.
#pragma once

#include <atomic>
#include <shared_mutex>

#include "app/db/db.h"
#include "app/deferred_work.h"
#include "app/events.h"
#include "app/restore/verifications.h"
#include "app/runs/running_runs.h"
#include "app/runtime.h"
#include "app/settings/settings.h"
#include "app/shell.h"
#include "app/users/sessions.h"
#include "app/watch/watch_registry.h"

namespace kesto {

struct AppState {
  AppState(DbPool pool, AppSettings initial_settings, Shell& shell_handle, EventBus& event_bus,
           Runtime& async_runtime)
      : db(std::move(pool)),
        settings(std::move(initial_settings)),
        shell(shell_handle),
        events(event_bus),
        runtime(async_runtime),
        after_answers(async_runtime) {}

  DbPool db;
  WatchRegistry watches;
  RunningRuns runs;
  SessionRegistry sessions;
  SignInGate sign_ins;
  Verifications verifications;
  mutable std::shared_mutex settings_lock;
  AppSettings settings;  // guarded by settings_lock; read through current_settings()
  std::atomic<bool> background_notice_shown{false};
  // Restores writing at this moment; compaction waits until there is none.
  std::atomic<int> active_restores{0};

  Shell& shell;
  EventBus& events;
  Runtime& runtime;
  // What commands leave for after their answer.
  DeferredWork after_answers;
};

}  // namespace kesto
