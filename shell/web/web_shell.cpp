#include "shell/web/web_shell.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "app/commands/dispatcher.h"
#include "app/events.h"
#include "shell/common/diagnostic_log.h"
#include "shell/common/files.h"
#include "shell/common/login_entry.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPlaceholderPage =
    "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Kesto Backup</title>"
    "<body>Kesto Backup : les écrans ne sont pas encore construits.</body></html>\n";

// One event-stream client: a queue of frames filled by the bus, drained by the HTTP thread.
// `closed` ends the stream (the server is stopping).
struct EventClient {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> frames;
  bool closed = false;

  void push(std::string frame) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
    }
    ready.notify_one();
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_one();
  }
};

std::string sse_frame(std::string_view name, const Json& payload) {
  return "event: " + std::string(name) + "\ndata: " + dump_json(payload) + "\n\n";
}

bool is_ipc_path(const std::string& path) {
  return path == "/ipc" || path.starts_with("/ipc/");
}

void answer_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(dump_json(body), "application/json");
}

bool same_secret(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::abort();  // no secure randomness: refusing to run with a guessable token
  }
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

// ---------------------------------------------------------------------------------------------

void WebShellServices::show_notification(const std::string& title, const std::string& body) {
  Json payload = Json::object();
  payload["title"] = title;
  payload["body"] = body;
  events_.emit("shell-notification", payload);
}

std::optional<bool> WebShellServices::login_entry_enabled() {
  return kesto::login_entry_enabled();
}

tl::expected<void, std::string> WebShellServices::set_login_entry(bool enabled) {
  return kesto::set_login_entry(enabled);
}

void WebShellServices::on_exit_requested(std::function<void(int code)> handler) {
  std::lock_guard lock(mutex_);
  exit_handler_ = std::move(handler);
}

void WebShellServices::request_exit(int code) {
  std::function<void(int)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = exit_handler_;
  }
  // Whatever the handler waits for (a long command still running), the process ends soon: the
  // cancellation flags of running work are already raised.
  std::thread([code] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    _exit(code);
  }).detach();
  if (handler) {
    handler(code);
  }
}

void WebShellServices::diagnostic_warning(std::string_view target, std::string_view text) {
  kesto::diagnostic_warning(target, text);
}

// ---------------------------------------------------------------------------------------------

struct WebServer::Impl {
  Dispatcher& dispatcher;
  EventBus& events;
  WebShellOptions options;
  httplib::Server server;
  int port = 0;

  std::mutex clients_mutex;
  std::vector<std::weak_ptr<EventClient>> clients;  // guarded by clients_mutex
  bool stopping = false;                            // guarded by clients_mutex

  Impl(Dispatcher& d, EventBus& e, WebShellOptions o)
      : dispatcher(d), events(e), options(std::move(o)) {}

  bool host_allowed(const httplib::Request& request) const {
    const std::string host = request.get_header_value("Host");
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  // The header everywhere under /ipc; the event stream may carry it in its address instead, since
  // a browser's EventSource cannot set headers.
  bool token_given(const httplib::Request& request) const {
    if (same_secret(request.get_header_value("X-Kesto-Token"), options.token)) {
      return true;
    }
    return request.method == "GET" && request.path == "/ipc/events" &&
           same_secret(request.get_param_value("token"), options.token);
  }

  void routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The library's default also sets SO_REUSEPORT, which lets a second process listen on the
    // same port and take part of the connections (and their token). Only a port left in
    // TIME_WAIT may be reused.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!host_allowed(request)) {
            response.status = 403;
            response.set_content("Hôte refusé", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
          }
          if (is_ipc_path(request.path) && !token_given(request)) {
            answer_json(response, 401, "jeton manquant ou invalide");
            return httplib::Server::HandlerResponse::Handled;
          }
          return httplib::Server::HandlerResponse::Unhandled;
        });
    server.Post(R"(/ipc/(.*))",
                [this](const httplib::Request& request, httplib::Response& response) {
                  const CommandOutcome outcome =
                      dispatcher.dispatch_and_wait(request.matches[1].str(), request.body);
                  switch (outcome.kind) {
                    case CommandOutcome::Kind::answer:
                      answer_json(response, 200, outcome.body);
                      break;
                    case CommandOutcome::Kind::error:
                      answer_json(response, 400, outcome.body);
                      break;
                    case CommandOutcome::Kind::refusal:
                      answer_json(response, 422, outcome.body);
                      break;
                  }
                });
    server.Get("/ipc/events", [this](const httplib::Request&, httplib::Response& response) {
      stream_events(response);
    });
    server.Get(R"(/ipc/.*)",
               [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      serve_static(request.path, response);
    });
  }

  void stream_events(httplib::Response& response) {
    auto client = std::make_shared<EventClient>();
    {
      std::lock_guard lock(clients_mutex);
      if (stopping) {
        response.status = 503;
        return;
      }
      std::erase_if(clients, [](const auto& weak) { return weak.expired(); });
      clients.push_back(client);
    }
    const uint64_t subscription =
        events.subscribe([client](std::string_view name, const Json& payload) {
          // A listener must not throw into whoever emitted the event.
          try {
            client->push(sse_frame(name, payload));
          } catch (const std::exception&) {
          }
        });
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        "text/event-stream",
        [client](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(client->mutex);
          if (client->frames.empty() && !client->closed) {
            client->ready.wait_for(lock, std::chrono::seconds(15));
          }
          if (client->closed) {
            return false;
          }
          if (client->frames.empty()) {
            lock.unlock();
            // A comment line keeps proxies quiet and tells us when the browser has gone.
            return sink.write(": keep-alive\n\n", 14);
          }
          std::string frame = std::move(client->frames.front());
          client->frames.pop_front();
          lock.unlock();
          return sink.write(frame.data(), frame.size());
        },
        [this, subscription](bool) { events.unsubscribe(subscription); });
    // The stream opens with a comment so that clients see the connection at once.
    client->push(": connecté\n\n");
  }

  // Ends every open event stream, so that stopping does not wait for their next keep-alive.
  void close_streams() {
    std::vector<std::shared_ptr<EventClient>> open;
    {
      std::lock_guard lock(clients_mutex);
      stopping = true;
      for (const auto& weak : clients) {
        if (auto client = weak.lock()) {
          open.push_back(std::move(client));
        }
      }
    }
    for (const auto& client : open) {
      client->close();
    }
  }

  void serve_static(const std::string& request_path, httplib::Response& response) {
    const fs::path root = options.ui_folder;
    std::error_code error;
    if (options.ui_folder.empty() || !fs::is_regular_file(root / "index.html", error)) {
      response.set_content(kPlaceholderPage, "text/html; charset=utf-8");
      return;
    }
    fs::path file = root / "index.html";
    const fs::path relative = fs::path(request_path).relative_path().lexically_normal();
    const bool escapes = !relative.empty() && *relative.begin() == "..";
    if (!relative.empty() && !escapes && fs::is_regular_file(root / relative, error)) {
      file = root / relative;
    }
    auto content = read_file(file);
    if (!content) {
      response.status = 500;
      return;
    }
    response.set_content(*content, std::string(content_type_for(file.filename().string())).c_str());
  }
};

WebServer::WebServer(Dispatcher& dispatcher, EventBus& events, WebShellOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, events, std::move(options))) {
  if (impl_->options.token.empty()) {
    impl_->options.token = random_token();
  }
  impl_->routes();
}

WebServer::~WebServer() {
  stop();
}

bool WebServer::bind() {
  if (impl_->options.port == 0) {
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    return impl_->port > 0;
  }
  impl_->port = impl_->options.port;
  return impl_->server.bind_to_port("127.0.0.1", impl_->options.port);
}

int WebServer::port() const {
  return impl_->port;
}

const std::string& WebServer::token() const {
  return impl_->options.token;
}

std::string WebServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->options.token;
}

void WebServer::serve() {
  impl_->server.listen_after_bind();
}

void WebServer::stop() {
  impl_->close_streams();
  impl_->server.stop();
}

}  // namespace kesto
