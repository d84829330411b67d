// A user's backup road through the real kesto-backup-web binary: create a job, run it while
// listening to the event stream, read its row, catalogue and log lines; start a second run during
// a run; cancel a run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/db/db.h"
#include "app/json.h"

extern char** environ;

namespace kesto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kWebBinary = fs::path(KESTO_BINARY_DIR) / "bin/kesto-backup-web";

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kesto-runs-web-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The binary with HOME and the XDG folders under `home`, on a free loopback port, token "t".
class WebBackEnd {
 public:
  explicit WebBackEnd(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) {
        env.push_back(entry);
      }
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    std::vector<std::string> args = {kWebBinary.string(), "--token", "t"};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, kWebBinary.c_str(), &actions, nullptr,
                                    pointers(args).data(), pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + kWebBinary.string());
    }
    port_ = read_port(out[0]);
    ::close(out[0]);
  }
  ~WebBackEnd() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }

  struct Reply {
    int status = 0;
    Json body;
  };
  Reply call(const std::string& command, const Json& arguments = Json::object()) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120s);
    const auto result = client.Post("/ipc/" + command, {{"X-Kesto-Token", "t"}}, arguments.dump(),
                                    "application/json");
    if (!result) {
      return {};
    }
    return {result->status, Json::parse(result->body, nullptr, false)};
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) {
      out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
  }

  static int read_port(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) {
        continue;
      }
      if (::read(fd, &c, 1) != 1 || c == '\n') {
        break;
      }
      line += c;
    }
    std::smatch match;
    if (!std::regex_match(line, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=t)"))) {
      throw std::runtime_error("unexpected ready line: " + line);
    }
    return std::stoi(match[1].str());
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// The server-sent events of one back end, collected on a thread of their own.
class EventStream {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  explicit EventStream(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(300s);
    reader_ = std::thread([this] {
      client_.Get("/ipc/events?token=t", [this](const char* data, size_t size) {
        receive(std::string(data, size));
        return true;
      });
    });
    wait_until([this] { return connected_; });
  }
  ~EventStream() {
    client_.stop();
    reader_.join();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits up to two minutes for an event that satisfies `match`.
  bool wait_for(const std::function<bool(const Event&)>& match) {
    return wait_until([&] { return std::any_of(events_.begin(), events_.end(), match); });
  }

 private:
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, done);
  }

  // Frames are "event: <name>\ndata: <json>\n\n"; comments (": ...") only open or keep the
  // stream alive.
  void receive(const std::string& chunk) {
    std::lock_guard lock(mutex_);
    connected_ = true;
    pending_ += chunk;
    for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
      const std::string frame = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      const size_t data = frame.find("\ndata: ");
      if (frame.starts_with("event: ") && data != std::string::npos) {
        events_.push_back({frame.substr(7, data - 7), Json::parse(frame.substr(data + 7))});
      }
    }
    changed_.notify_all();
  }

  httplib::Client client_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::string pending_;
  std::vector<Event> events_;
};

std::function<bool(const EventStream::Event&)> finished_for(int64_t job) {
  return [job](const EventStream::Event& event) {
    return event.name == "backup-finished" && event.payload["job_id"] == job;
  };
}

std::vector<EventStream::Event> events_of_job(const EventStream& stream, int64_t job) {
  std::vector<EventStream::Event> out;
  for (const auto& event : stream.events()) {
    if (event.name.starts_with("backup-") && event.payload["job_id"] == job) {
      out.push_back(event);
    }
  }
  return out;
}

Json counters(int64_t job, int64_t run, uint64_t scanned, uint64_t copied, uint64_t bytes) {
  return {{"job_id", job},          {"run_id", run},       {"files_scanned", scanned},
          {"files_copied", copied}, {"files_skipped", 0},  {"files_deleted", 0},
          {"bytes_copied", bytes},  {"bytes_total", bytes}};
}

// file_path, file_size and the length of hash_blake3 of every catalogue row, by path.
Json catalogue_rows(const fs::path& database) {
  auto pool = DbPool::open(database.string());
  Json out = Json::array();
  if (!pool) {
    ADD_FAILURE() << pool.error().text;
    return out;
  }
  auto connection = pool->acquire();
  if (!connection) {
    ADD_FAILURE() << connection.error().text;
    return out;
  }
  auto statement =
      (*connection)
          ->prepare(
              "SELECT file_path, file_size, hash_blake3 FROM file_catalog ORDER BY file_path");
  if (!statement) {
    ADD_FAILURE() << statement.error().text;
    return out;
  }
  while (statement->step().value_or(false)) {
    out.push_back(
        {statement->column_text(0), statement->column_int64(1), statement->column_text(2).size()});
  }
  return out;
}

class RunsThroughTheWebShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kWebBinary)) << kWebBinary;
    fs::create_directories(home);
    write_text(small / "a.txt", "hello");
    write_text(small / "sub" / "b.txt", "world!!");
    back_end_ = std::make_unique<WebBackEnd>(home);
    stream_ = std::make_unique<EventStream>(back_end_->port());
  }
  void TearDown() override {
    back_end_.reset();  // ends the event stream too
    stream_.reset();
  }

  int64_t create_job(const std::string& name, const fs::path& source, const fs::path& copies) {
    const auto reply =
        back_end().call("create_backup_job", {{"payload",
                                               {{"name", name},
                                                {"source_path", source.string()},
                                                {"destination_path", copies.string()},
                                                {"backup_type", "incremental"}}}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body.value("id", int64_t{0});
  }

  ScratchFolder scratch;
  fs::path home = scratch.path() / "home";
  fs::path small = scratch.path() / "small";
  fs::path database = home / ".local/share/com.lorvane.kesto-backup/backup_app.sqlite3";

  const WebBackEnd& back_end() const { return *back_end_; }
  EventStream& stream() { return *stream_; }

 private:
  std::unique_ptr<WebBackEnd> back_end_;
  std::unique_ptr<EventStream> stream_;
};

TEST_F(RunsThroughTheWebShell, ARunReportsItsProgressRowCatalogueAndLogLines) {
  const int64_t job = create_job("Photos", small, scratch.path() / "copies");
  const auto reply = back_end().call("run_backup", {{"jobId", job}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const int64_t run = reply.body["id"].get<int64_t>();
  EXPECT_EQ(reply.body["status"], "success");
  EXPECT_EQ(reply.body["summary"]["files_copied"], 2);
  ASSERT_TRUE(stream().wait_for(finished_for(job)));

  const auto events = events_of_job(stream(), job);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "backup-progress");
  EXPECT_EQ(events.front().payload, counters(job, run, 0, 0, 0));
  EXPECT_EQ(events[events.size() - 2].name, "backup-progress");
  EXPECT_EQ(events[events.size() - 2].payload, counters(job, run, 2, 2, 12));
  EXPECT_EQ(events.back().payload.dump(),
            Json({{"job_id", job}, {"run_id", run}, {"status", "success"}}).dump());
  ASSERT_TRUE(
      stream().wait_for([](const auto& event) { return event.name == "shell-notification"; }));
  for (const auto& event : stream().events()) {
    if (event.name == "shell-notification") {
      EXPECT_EQ(event.payload, (Json{{"title", "Sauvegarde terminée"},
                                     {"body", "Photos : 2 fichier(s) copié(s)."}}));
    }
  }

  const auto listed = back_end().call("list_runs", {{"jobId", job}});
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0], reply.body);
  EXPECT_EQ(catalogue_rows(database), (Json{{"a.txt", 5, 64}, {"sub/b.txt", 7, 64}}));
  Json lines = Json::array();
  for (const auto& entry : back_end().call("recent_logs").body) {
    lines.insert(lines.begin(), Json{entry["run_id"], entry["level"], entry["message"]});
  }
  EXPECT_EQ(
      lines,
      (Json{{nullptr, "info", "Tâche « Photos » créée."},
            {run, "info", "Sauvegarde incremental démarrée (lancée manuellement)."},
            {run, "success",
             "Sauvegarde terminée : 2 copié(s), 0 inchangé(s), 0 supprimé(s), 0 ignoré(s)."}}));

  const auto refused = back_end().call("create_backup_job", {{"payload", {{"name", "x"}}}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(refused.body.is_string());
}

TEST_F(RunsThroughTheWebShell, ASecondRunIsRefusedAndCancelEndsTheFirst) {
  // A file whose digest takes a while: holes read back as zeros, at no cost on disk.
  const fs::path big = scratch.path() / "big";
  fs::create_directories(big);
  { std::ofstream(big / "disk.img").close(); }
  fs::resize_file(big / "disk.img", 16ULL << 30);
  const int64_t job = create_job("Disque", big, scratch.path() / "disk-copies");

  auto first = std::async(std::launch::async, [&] {
    return back_end().call("run_backup", {{"jobId", job}});
  });
  ASSERT_TRUE(stream().wait_for([job](const auto& event) {
    return event.name == "backup-progress" && event.payload["job_id"] == job;
  }));
  const auto second = back_end().call("run_backup", {{"jobId", job}});
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, (Json{{"code", "conflict"},
                               {"message", "Une sauvegarde de cette tâche est déjà en cours."}}));
  EXPECT_EQ(back_end().call("list_runs", {{"jobId", job}}).body.size(), 1u);

  const auto canceled = back_end().call("cancel_backup", {{"jobId", job}});
  EXPECT_EQ(canceled.status, 200);
  EXPECT_EQ(canceled.body, nullptr);
  const auto ended = first.get();
  EXPECT_EQ(ended.status, 400);
  EXPECT_EQ(ended.body["code"], "canceled");
  EXPECT_EQ(ended.body["message"], "Sauvegarde interrompue à votre demande.");
  ASSERT_TRUE(stream().wait_for(finished_for(job)));

  const Json run = back_end().call("latest_run_for_job", {{"jobId", job}}).body;
  EXPECT_EQ(run["status"], "canceled");
  EXPECT_EQ(run["error_message"], "Sauvegarde interrompue à votre demande.");
  EXPECT_NE(run["summary"]["finished_at"], nullptr);
  EXPECT_EQ(events_of_job(stream(), job).back().payload,
            (Json{{"job_id", job},
                  {"run_id", run["id"]},
                  {"status", "canceled"},
                  {"error", "Sauvegarde interrompue à votre demande."}}));
  const Json logs = back_end().call("recent_logs").body;
  EXPECT_EQ(logs[0]["level"], "info");
  EXPECT_EQ(logs[0]["message"], "Sauvegarde interrompue à votre demande.");
  EXPECT_EQ(logs[1]["message"], "Arrêt demandé par l'utilisateur.");
  EXPECT_EQ(logs[1]["run_id"], run["id"]);
  for (const auto& event : stream().events()) {
    EXPECT_NE(event.name, "shell-notification") << event.payload;
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "disk-copies" / "disk.img"));
}

}  // namespace
}  // namespace kesto
