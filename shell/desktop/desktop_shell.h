// The desktop shell, `kesto-backup`: a GtkApplication (single instance over D-Bus) with one main
// window showing the screens in a WebKitGTK view, the invoke channel and events between the page
// and the back end, the tray, notifications, dialogs, the opener and the window-state file.
// run_desktop_application owns the main thread: GTK is touched only there; command answers and
// events reach the page through the main loop.
#pragma once

#include <functional>

namespace kesto {

struct AppState;

// Points where a test host may act; the product binary passes none.
struct DesktopHooks {
  // On the main thread, once AppState exists and before the background activities start.
  std::function<void(AppState&)> after_setup;
  // On the main thread (or the exit watchdog), right before the process ends.
  std::function<void()> before_exit;
};

// The whole application; ends the process (without joining the runtime's threads) with the exit
// code. A second launch hands over to the first instance and ends with 0; a fatal launch error
// prints its French text on standard error and in the diagnostic log and ends with 1.
[[noreturn]] void run_desktop_application(int argc, char** argv, DesktopHooks hooks = {});

}  // namespace kesto
