// kesto-backup-web: the back end behind a loopback HTTP server. Prints its address when ready.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/commands/dispatcher.h"
#include "app/db/data_dir.h"
#include "shell/common/diagnostic_log.h"
#include "shell/common/startup.h"
#include "shell/web/web_shell.h"

namespace {

// Turns the command line into options, builds the back end, binds the port and serves until a
// command asks to quit. Order matters: the log opens before the failures that are reported to it,
// and the address is printed only once the port is bound. Usage errors exit with 2, launch
// failures with 1, and otherwise the code comes from the quit request.
bool parse_arguments(int argc, char** argv, kesto::WebShellOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    const std::string value = argv[++i];
    if (argument == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // The whole value must be a number: 80a stops at the a, and a number too big for long comes
      // back as LONG_MAX, outside the range.
      if (*end != '\0' || port < 0 || port > 65535) {
        return false;
      }
      options.port = static_cast<int>(port);
    } else if (argument == "--token") {
      options.token = value;
    } else if (argument == "--ui-dir") {
      options.ui_folder = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace kesto::web {
std::span<const std::pair<std::string_view, std::string_view>> embedded_ui_files();
}

int main(int argc, char** argv) {
  kesto::WebShellOptions options;
  options.ui_files = kesto::web::embedded_ui_files();
  if (!parse_arguments(argc, argv, options)) {
    std::cerr << "usage : kesto-backup-web [--port N] [--token T] [--ui-dir DOSSIER]\n";
    return 2;
  }
  const auto database = kesto::resolve_database_path();
  kesto::init_diagnostic_log(database ? std::filesystem::path(*database).parent_path().string()
                                      : std::string());

  kesto::Runtime runtime;
  kesto::EventBus events;
  kesto::WebShellServices services(events);
  auto state = kesto::build_app_state(services, events, runtime);
  if (!state) {
    const std::string text = kesto::launch_failure_text(state.error());
    kesto::diagnostic_error(text);
    std::cerr << text << '\n';
    std::_Exit(1);
  }
  kesto::Dispatcher dispatcher(**state);
  kesto::WebServer server(dispatcher, events, options);
  if (!server.bind()) {
    const std::string text = kesto::launch_failure_text("port " + std::to_string(options.port) +
                                                        " indisponible sur 127.0.0.1");
    kesto::diagnostic_error(text);
    std::cerr << text << '\n';
    std::_Exit(1);
  }
  // quit_application stops the server; serve() returns once its answer has been written.
  std::atomic<int> exit_code{0};
  // The code is stored before stop(), so it is in place when serve() returns. Both captured
  // objects live until _Exit ends the process.
  services.on_exit_requested([&server, &exit_code](int code) {
    exit_code = code;
    server.stop();
  });
  kesto::start_background_activities(**state);
  // endl flushes, which matters because serve() blocks and _Exit need not flush the stream.
  std::cout << server.address() << std::endl;
  server.serve();
  std::_Exit(exit_code);
}
