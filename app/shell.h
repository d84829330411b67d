// What the back end asks of the shell that hosts it (the desktop window or the web server). The
// back end never touches GTK, WebKit or HTTP; it reaches the outside only through this interface
// and the event bus. Every method may be called from any thread; implementations hand work to
// their own main loop where they need to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kesto {

class Shell {
 public:
  virtual ~Shell() = default;

  // One desktop notification; failures are dropped.
  virtual void show_notification(const std::string& title, const std::string& body) = 0;

  // The login entry: its enabled state (nothing when it cannot be read), and switching it.
  virtual std::optional<bool> login_entry_enabled() = 0;
  virtual tl::expected<void, std::string> set_login_entry(bool enabled) = 0;

  // Shows, un-minimises and focuses the main window, if there is one.
  virtual void show_main_window() = 0;

  // Ends the application with this exit code, without waiting for running work.
  virtual void request_exit(int code) = 0;

  // A warning for the diagnostic log (not the user's backup log).
  virtual void diagnostic_warning(std::string_view target, std::string_view text) = 0;
};

}  // namespace kesto
