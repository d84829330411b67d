// The start-up sequence both shells share: find the data folder, open and migrate the database,
// load the settings, build the one AppState, align the login entry, then start the background
// activities. Runs once, on the shell's main thread, before its event loop.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "app/app_state.h"

namespace kesto {

inline constexpr const char* kLaunchFailure = "Échec du lancement de Kesto Backup";

// Steps up to AppState: runs the initialisation on the runtime and waits for it. The error is the
// French text of the first failing step.
tl::expected<std::unique_ptr<AppState>, std::string> build_app_state(Shell& shell, EventBus& events,
                                                                     Runtime& runtime);

// After AppState: the login entry, then the start-up task (re-arming watches, purging the log)
// and the scheduler loop, in the background.
void start_background_activities(AppState& state);

// The French line a fatal launch error prints: "<launch failure> : <error>".
std::string launch_failure_text(const std::string& error);

}  // namespace kesto
