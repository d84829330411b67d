// What the web shell's tests share: the real kesto-backup-web binary (WebProcess), started with
// HOME and the XDG folders in a folder of the test's choosing and driven over loopback HTTP like a
// browser would, and a reader of a server's event stream (EventStream).
//
// A WebProcess belongs to the thread that made it, but call() and call_json() may be used from
// any thread (each makes its own client). An EventStream reads on a thread of its own; what it
// received may be read from any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/json.h"
#include "core/tests/engine_fixture.h"

extern char** environ;

namespace kesto::testing {

inline const fs::path kWebBinary = fs::path(KESTO_BINARY_DIR) / "bin/kesto-backup-web";
// Where the binary keeps its database, relative to HOME.
inline const char* const kWebDatabaseSuffix =
    ".local/share/com.lorvane.kesto-backup/backup_app.sqlite3";

// One run of the binary. Its standard error goes to a file of its own, for failure messages.
class WebProcess {
 public:
  // Starts the binary with `arguments` and waits up to two minutes for its ready line. A binary
  // that ends or says nothing leaves port() at 0 and ready_line() with what it printed. With a
  // `launcher` (a program and its arguments, such as strace), the launcher is started with the
  // binary and its arguments after its own.
  explicit WebProcess(const fs::path& home, std::vector<std::string> arguments = {},
                      const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> env = environment_for(home);
    arguments.insert(arguments.begin(), kWebBinary.string());
    arguments.insert(arguments.begin(), launcher.begin(), launcher.end());
    const std::string program = launcher.empty() ? kWebBinary.string() : launcher.front();

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = posix_spawnp(&pid_, program.c_str(), &actions, nullptr,
                                     pointers(arguments).data(), pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The read end stays open while the process lives: a closed pipe would kill it at its next
    // write to standard output.
    stdout_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      ::close(stdout_);
      throw std::runtime_error("cannot start " + program);
    }
    read_ready_line();
  }

  ~WebProcess() {
    kill();
    ::close(stdout_);
  }

  // Ends the process with SIGKILL and reaps it. The object stays valid, so that a call under way
  // on another thread ends with no answer instead of reading a destroyed object.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  WebProcess(const WebProcess&) = delete;
  WebProcess& operator=(const WebProcess&) = delete;

  const std::string& ready_line() const { return ready_line_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string error_output() const { return read_file(stderr_file()); }

  // A client of the server, waiting up to two minutes for an answer.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(120));
    return c;
  }

  // Posts `body` as it is to /ipc/<command>, with the token.
  httplib::Result call(const std::string& command, const std::string& body = "{}") const {
    return client().Post("/ipc/" + command, {{"X-Kesto-Token", token_}}, body, "application/json");
  }

  // An answer read as JSON: status 0 and a null body when no answer came, a discarded value when
  // the body is not JSON.
  struct Reply {
    int status = 0;
    Json body;
  };
  Reply call_json(const std::string& command, const Json& arguments = Json::object()) const {
    const auto result = call(command, arguments.dump());
    if (!result) {
      return {};
    }
    return {result->status, Json::parse(result->body, nullptr, false)};
  }

  // The exit code, or -1 when the process has not ended within a minute.
  int wait_exit() {
    for (int i = 0; i < 6000 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_ > 0 ? -1 : exit_code_;
  }

 private:
  // The test's environment with HOME and every XDG folder replaced: the data folder is then
  // $HOME/.local/share, and nothing of the user running the tests is touched.
  static std::vector<std::string> environment_for(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_") &&
          !entry.starts_with("APPDATA=")) {
        env.push_back(entry);
      }
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
    return env;
  }

  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) {
      out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
  }

  fs::path stderr_file() const { return output_ / "stderr"; }

  void read_ready_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{stdout_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) {
        continue;
      }
      if (::read(stdout_, &c, 1) != 1 || c == '\n') {
        break;
      }
      ready_line_ += c;
    }
    static const std::regex ready(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9A-Za-z_-]+))");
    std::smatch match;
    if (std::regex_match(ready_line_, match, ready)) {
      port_ = std::stoi(match[1].str());
      token_ = match[2].str();
    }
  }

  TempDir output_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  int stdout_ = -1;
  std::string ready_line_;
  int port_ = 0;
  std::string token_;
};

// The server-sent events at `path` of the server on `port`, read on a thread of their own: the
// text as it came, and the events it carries.
class EventStream {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  EventStream(int port, std::string path) : client_("127.0.0.1", port) {
    client_.set_read_timeout(std::chrono::seconds(300));
    thread_ = std::thread([this, path = std::move(path)] {
      client_.Get(
          path,
          [this](const httplib::Response& response) {
            std::lock_guard lock(mutex_);
            status_ = response.status;
            content_type_ = response.get_header_value("Content-Type");
            return true;
          },
          [this](const char* data, size_t size) {
            receive(std::string_view(data, size));
            std::lock_guard lock(mutex_);
            return !closing_;
          });
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~EventStream() { close(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Waits up to two minutes until the text received contains `part`; false if it never does.
  bool wait_for_text(const std::string& part) {
    return wait_until([&] { return text_.find(part) != std::string::npos; });
  }
  // Waits up to two minutes for an event that satisfies `match`.
  bool wait_for_event(const std::function<bool(const Event&)>& match) {
    return wait_until([&] { return std::any_of(events_.begin(), events_.end(), match); });
  }
  // Waits up to two minutes for the server to end the stream.
  bool wait_for_end() {
    return wait_until([this] { return ended_; });
  }

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::string content_type() const {
    std::lock_guard lock(mutex_);
    return content_type_;
  }

  // Stops reading; what was received stays.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    client_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  // Whether `done` holds, checked under the lock at every change until it does, the stream
  // ends or two minutes have passed.
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(120), [&] { return ended_ || done(); });
    return done();
  }

  // Frames are "event: <name>\ndata: <json>\n\n"; comments (": ...") only open the stream or
  // keep it alive.
  void receive(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    text_ += chunk;
    pending_ += chunk;
    for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
      const std::string frame = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      const size_t data = frame.find("\ndata: ");
      if (frame.starts_with("event: ") && data != std::string::npos) {
        events_.push_back(
            {frame.substr(7, data - 7), Json::parse(frame.substr(data + 7), nullptr, false)});
      }
    }
    changed_.notify_all();
  }

  httplib::Client client_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::string pending_;
  std::vector<Event> events_;
  std::string content_type_;
  int status_ = 0;
  bool closing_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// One TCP connection to a server, written and read byte for byte: for requests that a well-behaved
// client would not send (slow, oversized, without a body).
class RawConnection {
 public:
  // Connects to `address`:`port`; connected() tells whether it worked.
  explicit RawConnection(int port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &target.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed or reset the connection.
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      text.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // What the server sent until it closed the connection or `wait` passed without a byte.
  std::string receive(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::string text;
    char buffer[4096];
    pollfd fd{fd_, POLLIN, 0};
    while (::poll(&fd, 1, static_cast<int>(wait.count())) > 0) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  // Whether the last receive() ended with the server closing the connection.
  bool closed() const { return closed_; }

  // The status code of an answer's first line; 0 when it is not one.
  static int status_of(const std::string& answer) {
    static const std::regex status_line(R"(HTTP/1\.1 (\d{3}) [\s\S]*)");
    std::smatch match;
    return std::regex_match(answer, match, status_line) ? std::stoi(match[1].str()) : 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace kesto::testing
