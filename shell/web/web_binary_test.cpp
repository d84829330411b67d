// The real kesto-backup-web binary, started with HOME and the XDG folders in a temporary folder,
// driven over loopback HTTP like a browser would.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/db/db.h"
#include "app/tests/test_support.h"

extern char** environ;

namespace kesto {
namespace {

using namespace std::chrono_literals;
using testing::query_rows;
using testing::TempDir;
namespace fs = std::filesystem;

const fs::path kBinary = fs::path(KESTO_BINARY_DIR) / "bin/kesto-backup-web";
const char* kDatabaseSuffix = ".local/share/com.lorvane.kesto-backup/backup_app.sqlite3";

// One run of the binary. Its standard error goes to a file beside HOME, for failure messages.
class WebProcess {
 public:
  WebProcess(const fs::path& home, std::vector<std::string> arguments = {})
      : stderr_file_(home.string() + ".stderr") {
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

    arguments.insert(arguments.begin(), kBinary.string());
    std::vector<char*> argv;
    for (auto& a : arguments) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned =
        posix_spawn(&pid_, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + kBinary.string());
    }
    read_ready_line();
  }

  ~WebProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  const std::string& ready_line() const { return ready_line_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string error_output() const { return testing::read_file(stderr_file_); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60s);
    return c;
  }

  httplib::Result call(const std::string& command, const std::string& body = "{}") const {
    return client().Post(("/ipc/" + command).c_str(), {{"X-Kesto-Token", token_}}, body,
                         "application/json");
  }

  // The exit code, or -1 when the process has not ended within a minute.
  int wait_exit() {
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  void read_ready_line() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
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

  std::string stderr_file_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string ready_line_;
  int port_ = 0;
  std::string token_;
};

// A port that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// What a bad request must never change.
Json stored_data(const fs::path& database) {
  auto pool = DbPool::open(database.string());
  if (!pool) {
    return pool.error().text;
  }
  return Json{query_rows(*pool, "SELECT * FROM _schema_migrations ORDER BY version"),
              query_rows(*pool, "SELECT * FROM app_settings"),
              query_rows(*pool, "SELECT * FROM backup_logs ORDER BY id")};
}

TEST(WebBinary, StartsOnAnEmptyHomeAndASecondStartAppliesNothing) {
  TempDir home;
  const fs::path database = home / kDatabaseSuffix;
  Json bookkeeping;
  {
    WebProcess web(home.path());
    ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();
    EXPECT_EQ(web.token().size(), 32u);

    auto info = web.call("app_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    const Json answer = Json::parse(info->body);
    EXPECT_EQ(answer["database_path"], database.string());
    EXPECT_TRUE(answer["database_path"].get<std::string>().ends_with(kDatabaseSuffix));
    EXPECT_EQ(answer["platform"], "linux");

    auto pool = DbPool::open(database.string());
    ASSERT_TRUE(pool);
    EXPECT_EQ(query_rows(*pool,
                         "SELECT version, success, length(checksum), execution_time >= 0 FROM "
                         "_schema_migrations ORDER BY version"),
              Json::parse("[[1,1,48,1],[2,1,48,1],[3,1,48,1],[4,1,48,1],[5,1,48,1]]"));
    EXPECT_EQ(query_rows(*pool,
                         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                         "LIKE 'sqlite_%'"),
              Json::parse("[[9]]"));
    EXPECT_EQ(query_rows(*pool,
                         "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
                         "'idx_%'"),
              Json::parse("[[11]]"));
    EXPECT_TRUE(fs::exists(home / ".local/share/com.lorvane.kesto-backup/logs/kesto-backup.log"));
    bookkeeping = query_rows(*pool, "SELECT * FROM _schema_migrations ORDER BY version");

    auto quit = web.call("quit_application");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 200);
    EXPECT_EQ(quit->body, "null");
    EXPECT_EQ(web.wait_exit(), 0);
  }
  WebProcess again(home.path());
  ASSERT_NE(again.port(), 0) << again.ready_line() << again.error_output();
  EXPECT_NE(again.token(), "");
  auto info = again.call("app_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(Json::parse(info->body)["database_path"], database.string());
  auto pool = DbPool::open(database.string());
  ASSERT_TRUE(pool);
  EXPECT_EQ(query_rows(*pool, "SELECT * FROM _schema_migrations ORDER BY version"), bookkeeping);
  ASSERT_TRUE(again.call("quit_application"));
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST(WebBinary, ChecksTheTokenAndTheHost) {
  TempDir home;
  WebProcess web(home.path());
  ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();
  auto client = web.client();
  const std::string port = std::to_string(web.port());

  EXPECT_EQ(client.Post("/ipc/app_info", "{}", "application/json")->status, 401);
  EXPECT_EQ(
      client.Post("/ipc/app_info", {{"X-Kesto-Token", "not-the-token"}}, "{}", "application/json")
          ->status,
      401);
  EXPECT_EQ(client.Get("/ipc/events")->status, 401);
  EXPECT_EQ(client.Get("/ipc/events?token=not-the-token")->status, 401);
  EXPECT_EQ(web.call("app_info")->status, 200);

  // The page is served without the token: it reads it from its own address.
  auto page = client.Get(("/?token=" + web.token()).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(client.Get("/jobs/3")->body, page->body);

  const httplib::Headers foreign = {{"Host", "attacker.example:" + port},
                                    {"X-Kesto-Token", web.token()}};
  EXPECT_EQ(client.Get("/", foreign)->status, 403);
  EXPECT_EQ(client.Post("/ipc/app_info", foreign, "{}", "application/json")->status, 403);
  EXPECT_EQ(client.Get(("/ipc/events?token=" + web.token()).c_str(), foreign)->status, 403);
}

TEST(WebBinary, OpensTheEventStreamAndQuitsWhileItIsOpen) {
  TempDir home;
  WebProcess web(home.path());
  ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();
  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  std::string type;
  bool ended = false;
  std::thread reader([&] {
    auto client = web.client();
    client.Get(("/ipc/events?token=" + web.token()).c_str(),
               [&](const httplib::Response& response) {
                 std::lock_guard lock(mutex);
                 type = response.get_header_value("Content-Type");
                 return response.status == 200;
               },
               [&](const char* data, size_t size) {
                 std::lock_guard lock(mutex);
                 received.append(data, size);
                 changed.notify_all();
                 return true;
               });
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return !received.empty() || ended; }));
    EXPECT_EQ(type, "text/event-stream");
    EXPECT_EQ(received, ": connecté\n\n");
  }
  auto quit = web.call("quit_application");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->body, "null");
  EXPECT_EQ(web.wait_exit(), 0);
  reader.join();
  EXPECT_TRUE(ended);
}

TEST(WebBinary, BadInputNeitherCrashesItNorChangesStoredData) {
  TempDir home;
  WebProcess web(home.path());
  ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();
  const fs::path database = home / kDatabaseSuffix;
  auto saved = web.call("update_settings", R"({"payload":{"theme":"dark"}})");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200);
  const Json before = stored_data(database);

  struct Case {
    std::string command;
    std::string body;
    int status;
  };
  const std::string deep(100000, '[');
  const Case cases[] = {
      {"update_settings", "{", 422},
      {"update_settings", R"({"payload":{"theme":"light"}} trailing)", 422},
      {"update_settings", R"({"payload":{"theme":"light","theme":"dark"}})", 422},
      {"update_settings", R"({"payload":{"log_retention_days":"30"}})", 422},
      {"update_settings", R"({"payload":{"log_retention_days":-30}})", 422},
      {"update_settings", R"({"payload":{"log_retention_days":1.5}})", 422},
      {"update_settings", R"({"payload":[]})", 422},
      {"update_settings", R"({})", 422},
      {"update_settings", "\xff\xfe", 422},
      {"update_settings", "[1,2]", 422},
      {"update_settings", deep, 422},
      {"update_settings", R"({"payload":)" + deep, 422},
      {"recent_logs", R"({"query":{"limit":-1}})", 422},
      {"recent_logs", R"({"query":"all"})", 422},
      {"drop_database", "{}", 422},
      {"update_settings",
       R"({"payload":{"theme":"light","filters":{"exclude_patterns":["[abc"]}}})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body.substr(0, 80));
    auto result = web.call(c.command, c.body);
    ASSERT_TRUE(result) << web.error_output();
    EXPECT_EQ(result->status, c.status);
    const auto body = parse_json_strict(result->body);
    ASSERT_TRUE(body) << result->body;
    if (c.status == 422) {
      EXPECT_TRUE(body->is_string()) << result->body;
    }
  }
  auto refused = web.call("update_settings",
                          R"({"payload":{"filters":{"exclude_patterns":["*.tmp","[abc"]}}})");
  EXPECT_EQ(refused->body,
            R"({"code":"invalid_input","message":"Motif de filtrage invalide : [abc"})");

  EXPECT_EQ(stored_data(database), before);
  auto settings = web.call("get_settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(Json::parse(settings->body)["theme"], "dark");
  ASSERT_TRUE(web.call("quit_application"));
  EXPECT_EQ(web.wait_exit(), 0);
}

TEST(WebBinary, TakesItsPortAndTokenFromTheCommandLine) {
  TempDir home;
  const int port = free_port();
  WebProcess web(home.path(), {"--port", std::to_string(port), "--token", "s3cret"});
  EXPECT_EQ(web.ready_line(), "http://127.0.0.1:" + std::to_string(port) + "/?token=s3cret")
      << web.error_output();
  EXPECT_EQ(web.call("app_info")->status, 200);

  TempDir other_home;
  WebProcess taken(other_home.path(), {"--port", std::to_string(port)});
  EXPECT_EQ(taken.ready_line(), "");
  EXPECT_EQ(taken.wait_exit(), 1);
  EXPECT_NE(taken.error_output().find("Échec du lancement de Kesto Backup : port " +
                                      std::to_string(port) + " indisponible sur 127.0.0.1"),
            std::string::npos)
      << taken.error_output();

  WebProcess wrong(other_home.path(), {"--port"});
  EXPECT_EQ(wrong.wait_exit(), 2);
}

TEST(WebBinary, EndsWithTheLaunchFailureWhenNoDataFolderIsUsable) {
  TempDir root;
  testing::write_file(root / "home", "a file, not a folder");
  WebProcess web(root / "home");
  EXPECT_EQ(web.ready_line(), "");
  EXPECT_EQ(web.wait_exit(), 1);
  EXPECT_NE(web.error_output().find(
                "Échec du lancement de Kesto Backup : aucun dossier de données inscriptible : "),
            std::string::npos)
      << web.error_output();
}

}  // namespace
}  // namespace kesto
