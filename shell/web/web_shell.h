// The web shell: the back end behind a loopback-only HTTP server, for browser tests and front-end
// development. POST /ipc/<command> runs a command (token in the X-Kesto-Token header),
// GET /ipc/events?token= streams the events as server-sent events, and every other GET serves the
// built screens (index.html for a path that is not a file). Every request must name the loopback
// address it is served on in its Host header, and an Origin, when it has one, must be that address.
// A body may hold 4 MiB at most (413 beyond); a command posted without a body runs without
// arguments. Each connection has a thread of its own; at most 64 event streams are open at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell.h"

namespace kesto {

class EventBus;
class Dispatcher;

struct WebShellOptions {
  int port = 0;           // 0: a free port
  std::string token;      // empty: a random one
  std::string ui_folder;  // built screens; a placeholder page when it has no index.html
  // Screens compiled into the program, {path relative to the screens' folder, bytes}; served
  // when no folder is given, so that an installed program needs no file beside it.
  std::span<const std::pair<std::string_view, std::string_view>> ui_files;
};

// The Shell services as a browser-hosted back end offers them: notifications become
// `shell-notification` events, the login entry is the XDG autostart file, exiting ends the process.
class WebShellServices : public Shell {
 public:
  explicit WebShellServices(EventBus& events) : events_(events) {}
  void show_notification(const std::string& title, const std::string& body) override;
  std::optional<bool> login_entry_enabled() override;
  tl::expected<void, std::string> set_login_entry(bool enabled) override;
  void show_main_window() override {}
  void request_exit(int code) override;
  void diagnostic_warning(std::string_view target, std::string_view text) override;

  // What request_exit does first: typically stopping the server, so that serve() returns once the
  // answers in progress are written. The process ends with the code in any case, a moment later
  // at the latest, without waiting for running work.
  void on_exit_requested(std::function<void(int code)> handler);

 private:
  EventBus& events_;
  std::mutex mutex_;
  std::function<void(int)> exit_handler_;  // guarded by mutex_
};

class WebServer {
 public:
  WebServer(Dispatcher& dispatcher, EventBus& events, WebShellOptions options);
  ~WebServer();

  // Binds 127.0.0.1; false when the port cannot be had.
  bool bind();
  int port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string address() const;
  // Serves until stop().
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A random token of 32 hexadecimal characters from the system's secure generator.
std::string random_token();

}  // namespace kesto
