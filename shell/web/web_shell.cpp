#include "shell/web/web_shell.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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
#include "shell/web/connections_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using web_internal::Clock;
using web_internal::ConnectionStream;
using web_internal::kMaxBodyBytes;

// Each stream holds a connection thread while it is open.
constexpr size_t kMaxEventStreams = 64;

// The HTTP library's request processing, over connections the shell accepts itself. Its chunked
// writers (the event streams) go on while the listening socket it is told of is set.
class RequestProcessor : public httplib::Server {
 public:
  using httplib::Server::process_request;
  void set_listening(int fd) { svr_sock_ = fd; }
};

// Set by a handler that answers without reading the request's body: what is left of it on the
// connection cannot be taken for the next request. Per connection thread.
thread_local bool close_after_answer = false;

// A declared body larger than the shell reads; nothing is read of it.
bool body_too_large(const httplib::Request& request) {
  const std::string length = request.get_header_value("Content-Length");
  if (length.empty()) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long declared = std::strtoull(length.c_str(), &end, 10);
  return *end != '\0' || errno == ERANGE || declared > kMaxBodyBytes;
}

// A request with neither Content-Length nor Transfer-Encoding has an empty body.
bool has_no_body(const httplib::Request& request) {
  return !request.has_header("Content-Length") && !request.has_header("Transfer-Encoding");
}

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
  RequestProcessor server;
  web_internal::Listener listener;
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

  // A page of another site may send requests here from the user's browser; the Origin header
  // it cannot forge names it.
  bool origin_allowed(const httplib::Request& request) const {
    if (!request.has_header("Origin")) {
      return true;
    }
    const std::string origin = request.get_header_value("Origin");
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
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
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          return screen(request, response);
        });
    server.Post(R"(/ipc/(.*))", [this](const httplib::Request& request, httplib::Response& response,
                                       const httplib::ContentReader& read_body) {
      std::string body;
      bool too_large = false;
      const bool read = read_body([&](const char* data, size_t size) {
        too_large = body.size() + size > kMaxBodyBytes;
        if (!too_large) {
          body.append(data, size);
        }
        return !too_large;
      });
      if (!read) {
        refuse(response, too_large ? 413 : 400,
               too_large ? "corps de requête trop volumineux" : "corps de requête illisible");
        return;
      }
      answer_command(request.matches[1].str(), body, response);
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

  // What every request goes through before its route: the Host, the size of its body, the
  // token, and a command posted without a body, which runs as one without arguments.
  httplib::Server::HandlerResponse screen(const httplib::Request& request,
                                          httplib::Response& response) {
    using Handled = httplib::Server::HandlerResponse;
    if (!host_allowed(request) || !origin_allowed(request)) {
      response.status = 403;
      response.set_content("Hôte refusé", "text/plain; charset=utf-8");
      close_after_answer = true;
      return Handled::Handled;
    }
    if (body_too_large(request)) {
      refuse(response, 413, "corps de requête trop volumineux");
      return Handled::Handled;
    }
    if (is_ipc_path(request.path) && !token_given(request)) {
      refuse(response, 401, "jeton manquant ou invalide");
      return Handled::Handled;
    }
    if (request.method == "POST" && request.path.starts_with("/ipc/") && has_no_body(request)) {
      answer_command(request.path.substr(5), "", response);
      return Handled::Handled;
    }
    return Handled::Unhandled;
  }

  void refuse(httplib::Response& response, int status, const char* text) {
    answer_json(response, status, text);
    close_after_answer = true;
  }

  void answer_command(const std::string& name, const std::string& body,
                      httplib::Response& response) {
    const CommandOutcome outcome = dispatcher.dispatch_and_wait(name, body);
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
  }

  // The requests of one connection, each bounded in time and size while it arrives.
  void serve_connection(ConnectionStream& stream) {
    for (int left = web_internal::kRequestsPerConnection; left > 0 && !listener.stopping();
         --left) {
      if (!stream.wait_for_request(web_internal::kIdleTime)) {
        return;
      }
      stream.limit_reads(Clock::now() + web_internal::kHeadTime, web_internal::kMaxHeadBytes);
      close_after_answer = false;
      bool closed = false;
      const bool answered =
          server.process_request(stream, left == 1, closed, [&stream](httplib::Request&) {
            stream.limit_reads(Clock::now() + web_internal::kBodyTime,
                               kMaxBodyBytes + web_internal::kMaxHeadBytes);
          });
      if (close_after_answer) {
        stream.close_gently(std::chrono::seconds(2), 2 * kMaxBodyBytes);
        return;
      }
      if (!answered || closed || stream.limit_reached()) {
        return;
      }
    }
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
      if (clients.size() >= kMaxEventStreams) {
        answer_json(response, 503, "trop de flux d'événements ouverts");
        return;
      }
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

  // The compiled-in file at the path, else index.html (a screen's address); false without one.
  bool serve_embedded(const std::string& request_path, httplib::Response& response) {
    const std::string relative =
        fs::path(request_path).relative_path().lexically_normal().generic_string();
    const std::pair<std::string_view, std::string_view>* index = nullptr;
    for (const auto& file : options.ui_files) {
      if (file.first == relative) {
        const std::string type(content_type_for(fs::path(file.first).filename().string()));
        response.set_content(std::string(file.second), type.c_str());
        return true;
      }
      if (file.first == "index.html") {
        index = &file;
      }
    }
    if (index == nullptr) {
      return false;
    }
    response.set_content(std::string(index->second), "text/html; charset=utf-8");
    return true;
  }

  void serve_static(const std::string& request_path, httplib::Response& response) {
    if (options.ui_folder.empty() && serve_embedded(request_path, response)) {
      return;
    }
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
  if (!impl_->listener.bind(impl_->options.port)) {
    return false;
  }
  impl_->port = impl_->listener.port();
  return true;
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
  impl_->server.set_listening(impl_->listener.fd());
  impl_->listener.run([this](ConnectionStream& stream) { impl_->serve_connection(stream); });
}

void WebServer::stop() {
  impl_->listener.stop();
  impl_->server.set_listening(INVALID_SOCKET);
  impl_->close_streams();
}

}  // namespace kesto
