// A private desktop for one test of the real binary: a temporary HOME with its XDG folders, an
// Xvfb display with a window manager (openbox), a private D-Bus session (dbus-run-session) and,
// on that bus, a fake notification service and a fake tray host (StatusNotifierWatcher) that
// record what the application sends them. Helpers drive the application the way a user or the
// desktop would: X11 requests, xdotool, tray menu clicks over D-Bus, screenshots.
//
// Everything belongs to the test's thread except the fake services, which answer on a thread of
// their own; their records are read under a lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings/settings.h"

namespace kesto::desktop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process in a process group of its own, killed with its group when the object goes.
class Child {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  // `output`: file receiving stdout and stderr. `fd3`: handed to the child as descriptor 3.
  Child(const std::vector<std::string>& argv, const Env& extra_env, const fs::path& output,
        int fd3 = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (128 + signal for a signal), or nothing when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void kill_group();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Notification {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string icon;
};

struct TrayItem {
  std::string bus_name;
  std::string path;
};

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

// Sends WM_DELETE_WINDOW to a window of $DISPLAY, as a window manager does when the user closes
// it. False when the display cannot be opened.
bool send_delete_window(unsigned long window);

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s);

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();

  const fs::path& root() const { return root_; }
  fs::path binary() const;
  fs::path test_host() const;

  // Starts the application (or the test host) with the session's environment.
  std::unique_ptr<Child> launch(const fs::path& program, const Child::Env& extra_env = {},
                                const std::string& log_name = "app.log");
  std::string read_log(const std::string& log_name = "app.log") const;

  // Writes the general settings into the session's database, before a start.
  void write_settings(const std::function<void(AppSettings&)>& change);

  // Windows titled "Kesto Backup" (or starting so): the mapped one, if any.
  std::optional<unsigned long> visible_main_window();
  std::optional<unsigned long> wait_for_visible_main_window(
      std::chrono::milliseconds timeout = 60s);
  std::string window_title(unsigned long window);
  Geometry window_geometry(unsigned long window);
  std::optional<unsigned long> active_window();
  // What a window manager sends when the user closes a window: WM_DELETE_WINDOW.
  void request_close(unsigned long window);
  // Key presses through XTEST to the focused window, e.g. "ctrl+q".
  void press_keys(unsigned long window, const std::string& keys);
  // Runs a shell command in the session's environment; its standard output.
  std::string run(const std::string& command, int* status = nullptr);
  // Standard deviation of the grey levels of a screenshot of one window (else of the whole
  // screen), from 0 to 1: near 0 for a blank window.
  double screenshot_spread(const std::string& file_name,
                           std::optional<unsigned long> window = std::nullopt);

  std::vector<Notification> notifications();
  std::optional<TrayItem> tray_item();
  std::optional<TrayItem> wait_for_tray_item(std::chrono::milliseconds timeout = 60s);
  // The labels of the tray menu, "-" for a separator.
  std::vector<std::string> tray_menu_labels(const TrayItem& item);
  // Clicks the tray menu entry with this label, as a tray host does.
  void click_tray_entry(const TrayItem& item, const std::string& label);
  // A property of the tray item (org.kde.StatusNotifierItem), as text.
  std::string tray_property(const TrayItem& item, const std::string& name);

 private:
  struct FakeServices;
  fs::path root_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> window_manager_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<FakeServices> services_;
};

}  // namespace kesto::desktop_test
