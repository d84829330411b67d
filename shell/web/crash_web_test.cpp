// The real kesto-backup-web binary killed in the middle of backups and restores, at random
// moments and at a chosen rename or write (strace injects the SIGKILL there). After every kill:
// no stored or restored file under its own name is partial, the database is sound, the next start
// ends the interrupted row, and the next run makes the store equal to the source again.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/db/db.h"
#include "app/json.h"
#include "app/tests/test_support.h"
#include "core/versions.h"
#include "shell/web/web_process_test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::kWebDatabaseSuffix;
using testing::query_rows;
using testing::query_value;
using testing::read_file;
using testing::TempDir;
using testing::WebProcess;
using testing::write_file;

constexpr const char* kTypes[] = {"full", "differential", "incremental", "mirror"};
constexpr std::string_view kPart = ".kesto-part";

// Every regular file below `root` but temporary ones, by slash path.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) {
    return files;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    if (entry.is_regular_file() && !relative.ends_with(kPart)) {
      files.emplace(relative, read_file(entry.path()));
    }
  }
  return files;
}

size_t temporary_files_below(const fs::path& root) {
  size_t count = 0;
  if (fs::exists(root)) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      count += entry.path().filename().string().ends_with(kPart) ? 1 : 0;
    }
  }
  return count;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const unsigned seed = std::random_device{}();
    random_.seed(seed);
    RecordProperty("seed", std::to_string(seed));
    std::cout << "seed " << seed << '\n';
    for (int i = 0; i < 400; ++i) {
      put("f" + std::to_string(i % 12) + "/small" + std::to_string(i) + ".bin",
          between(1, 24) * 1024);
    }
    for (int i = 0; i < 3; ++i) {
      put("large/big" + std::to_string(i) + ".bin", 6 * 1024 * 1024 + between(0, 4096));
    }
  }

  size_t between(size_t low, size_t high) {
    return std::uniform_int_distribution<size_t>(low, high)(random_);
  }

  // Writes a file of random bytes into the source and remembers this version of it.
  void put(const std::string& relative, size_t size) {
    std::string content(size, '\0');
    for (char& c : content) {
      c = static_cast<char>(random_() & 0xff);
    }
    write_file(source / relative, content);
    versions[relative].insert(content);
  }

  // Rewrites, removes and adds a few files between rounds, as a user at work would.
  void change_source() {
    auto files = files_below(source);
    std::vector<std::string> names;
    for (const auto& [name, content] : files) {
      names.push_back(name);
    }
    std::shuffle(names.begin(), names.end(), random_);
    for (size_t i = 0; i < 25 && i < names.size(); ++i) {
      put(names[i], names[i].starts_with("large/") ? 6 * 1024 * 1024 : between(1, 24) * 1024);
    }
    for (size_t i = 25; i < 30 && i < names.size(); ++i) {
      fs::remove(source / names[i]);
    }
    for (int i = 0; i < 5; ++i) {
      put("new/n" + std::to_string(added_++) + ".bin", between(1, 24) * 1024);
    }
  }

  std::unique_ptr<WebProcess> start(const std::vector<std::string>& launcher = {}) {
    auto process =
        std::make_unique<WebProcess>(home, std::vector<std::string>{"--token", "t"}, launcher);
    EXPECT_NE(process->port(), 0) << process->ready_line() << process->error_output();
    return process;
  }

  Json job_payload(const std::string& type) const {
    return {{"name", "Crash"},
            {"source_path", source.string()},
            {"destination_path", store.string()},
            {"backup_type", type}};
  }

  // The job exists (created on the first call) and has the type.
  void set_type(const WebProcess& process, const std::string& type) {
    if (job_ == 0) {
      const auto created = process.call_json("create_backup_job", {{"payload", job_payload(type)}});
      ASSERT_EQ(created.status, 200) << created.body;
      job_ = created.body["id"].get<int64_t>();
      return;
    }
    const auto updated =
        process.call_json("update_backup_job", {{"jobId", job_}, {"payload", job_payload(type)}});
    ASSERT_EQ(updated.status, 200) << updated.body;
  }

  // Every stored copy is a complete version that its source file once had; every content kept
  // in the store's version area, one that some source file once had.
  void expect_no_partial_copy(const fs::path& root) {
    for (const auto& [name, content] : files_below(root)) {
      if (in_version_area(name)) {
        const std::string& kept = content;
        EXPECT_TRUE(std::ranges::any_of(
            versions, [&](const auto& file) { return file.second.contains(kept); }))
            << name << " is not a version any source file had";
        continue;
      }
      const auto known = versions.find(name);
      EXPECT_TRUE(known != versions.end() && known->second.contains(content))
          << name << " (" << content.size() << " bytes) is not a version its source had";
    }
  }

  void expect_sound_database() {
    auto pool = DbPool::open((home / kWebDatabaseSuffix).string());
    ASSERT_TRUE(pool) << pool.error().text;
    EXPECT_EQ(query_rows(*pool, "PRAGMA integrity_check"), (Json{{"ok"}}));
    EXPECT_EQ(query_rows(*pool, "PRAGMA foreign_key_check"), Json::array());
  }

  int64_t rows_running(const char* table) {
    auto pool = DbPool::open((home / kWebDatabaseSuffix).string());
    EXPECT_TRUE(pool);
    return pool ? query_value(*pool, std::string("SELECT COUNT(*) FROM ") + table +
                                         " WHERE status = 'running'")
                      .get<int64_t>()
                : -1;
  }

  // Restarts, checks that nothing is left running, runs the job to its end and compares.
  void recover(const std::string& type) {
    auto process = start();
    ASSERT_NE(process->port(), 0);
    EXPECT_EQ(rows_running("backup_runs"), 0);
    EXPECT_EQ(rows_running("restore_runs"), 0);
    const auto run = process->call_json("run_backup", {{"jobId", job_}});
    ASSERT_EQ(run.status, 200) << run.body;
    EXPECT_EQ(run.body["status"], "success");
    last_success_ = run.body["id"].get<int64_t>();
    const auto stored = files_below(store);
    const auto current = files_below(source);
    for (const auto& [name, content] : current) {
      const auto copy = stored.find(name);
      EXPECT_TRUE(copy != stored.end() && copy->second == content) << name;
    }
    EXPECT_EQ(temporary_files_below(store), 0u);
    process->call_json("quit_application");
    process->wait_exit();
    if (type == "mirror") {
      // A mirror leaves only what no kept restore point of the job lists: files removed from the
      // source while the job had another type, whose catalogues retention has since dropped.
      auto pool = DbPool::open((home / kWebDatabaseSuffix).string());
      ASSERT_TRUE(pool);
      for (const auto& [name, content] : stored) {
        if (!current.contains(name)) {
          EXPECT_EQ(query_value(*pool, "SELECT COUNT(*) FROM file_catalog WHERE file_path = '" +
                                           name + "'"),
                    0)
              << name << " is listed by a restore point and was left by the mirror";
        }
      }
    }
  }

  // Starts a run and kills the process `delay` later, or lets strace kill it at its chosen call.
  void interrupt_run(const std::string& type, std::chrono::milliseconds delay,
                     const std::vector<std::string>& launcher) {
    {
      auto setup = start();
      ASSERT_NE(setup->port(), 0);
      set_type(*setup, type);
      setup->call_json("quit_application");
      setup->wait_exit();
    }
    auto process = launcher.empty() ? start()
                                    : std::make_unique<WebProcess>(
                                          home, std::vector<std::string>{"--token", "t"}, launcher);
    if (process->port() == 0) {
      interrupted_ += 1;  // killed while starting, before it could serve
      return;
    }
    auto answer = std::async(std::launch::async, [&] {
      return process->call_json("run_backup", {{"jobId", job_}});
    });
    if (launcher.empty()) {
      std::this_thread::sleep_for(delay);
      process->kill();
    } else {
      answer.wait();  // the run ends, or the injected SIGKILL ended the process
      process->call_json("quit_application");
      process->wait_exit();
    }
    interrupted_ += answer.get().status == 0 ? 1 : 0;
    process.reset();
  }

  TempDir dir;
  fs::path home = dir / "home";
  fs::path source = dir / "source";
  fs::path store = dir / "store";
  fs::path target = dir / "target";
  std::map<std::string, std::set<std::string>> versions;
  std::mt19937 random_;
  int64_t job_ = 0;
  int64_t last_success_ = 0;
  int added_ = 0;
  int interrupted_ = 0;  // runs that never answered: the kill came first
};

TEST_F(CrashTest, KilledBackupsLoseNothingAndTheNextRunRepairsTheStore) {
  // A run that answered before its kill came too late: the next kills come sooner, so that some
  // land in the middle of a run however fast the runs are on this machine.
  size_t latest = 250;
  for (int round = 0; round < 8; ++round) {
    const std::string type = kTypes[round % 4];
    const auto delay = std::chrono::milliseconds(between(0, latest));
    SCOPED_TRACE("round " + std::to_string(round) + ", " + type + ", killed after " +
                 std::to_string(delay.count()) + " ms");
    change_source();
    const int interrupted_before = interrupted_;
    interrupt_run(type, delay, {});
    if (interrupted_ == interrupted_before) {
      latest = std::max<size_t>(latest / 2, 5);
    }
    expect_no_partial_copy(store);
    expect_sound_database();
    recover(type);
  }
  std::cout << interrupted_ << " of 8 runs killed\n";
  EXPECT_GT(interrupted_, 0);
}

TEST_F(CrashTest, BackupsKilledAtAChosenRenameOrWriteLoseNothing) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  // A rename puts a copy in place, a write fills a temporary copy, a pwrite64 is the database's.
  const struct {
    const char* call;
    size_t low;
    size_t high;
  } calls[] = {{"renameat", 1, 25}, {"write", 2, 80}, {"pwrite64", 1, 40}};
  for (int round = 0; round < 9; ++round) {
    const std::string type = kTypes[round % 4];
    const auto& at = calls[round % 3];
    const size_t when = between(at.low, at.high);
    const std::string call = at.call;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + type + ", killed at " + call + " " +
                 std::to_string(when));
    change_source();
    interrupt_run(type, {},
                  {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                   "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(when), "--"});
    expect_no_partial_copy(store);
    expect_sound_database();
    recover(type);
  }
  std::cout << interrupted_ << " of 9 runs killed\n";
  EXPECT_GT(interrupted_, 0);
}

TEST_F(CrashTest, KilledRestoresLeaveOnlyCompleteFiles) {
  {
    auto process = start();
    ASSERT_NE(process->port(), 0);
    set_type(*process, "full");
    process->call_json("quit_application");
    process->wait_exit();
  }
  recover("full");
  const auto expected = files_below(source);
  for (int round = 0; round < 4; ++round) {
    const auto delay = std::chrono::milliseconds(between(0, 200));
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                 std::to_string(delay.count()) + " ms");
    const Json request = {
        {"payload",
         {{"run_id", last_success_}, {"target_path", target.string()}, {"conflict", "overwrite"}}}};
    {
      auto process = start();
      ASSERT_NE(process->port(), 0);
      auto answer = std::async(std::launch::async,
                               [&] { return process->call_json("restore_files", request); });
      std::this_thread::sleep_for(delay);
      process->kill();
      answer.wait();
    }
    for (const auto& [name, content] : files_below(target)) {
      const auto original = expected.find(name);
      EXPECT_TRUE(original != expected.end() && original->second == content) << name;
    }
    expect_sound_database();
    auto process = start();
    ASSERT_NE(process->port(), 0);
    EXPECT_EQ(rows_running("restore_runs"), 0);
    const auto restored = process->call_json("restore_files", request);
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.body["status"], "success");
    EXPECT_EQ(files_below(target), expected);
    process->call_json("quit_application");
    process->wait_exit();
  }
}

// A kill in the middle of a large file's restore leaves that file's temporary copy in the user's
// folder; the next start removes it, and only it.
TEST(CrashRestore, TheNextStartRemovesTheTemporaryFileOfAKilledRestore) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path source = dir / "source";
  const fs::path target = dir / "target";
  std::string big(128 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 23);
  }
  write_file(source / "big.bin", big);
  write_file(target / "big.bin.kesto-part", "the user's own file");
  int64_t run = 0;
  {
    WebProcess process(home, {"--token", "t"});
    ASSERT_NE(process.port(), 0) << process.error_output();
    const auto job =
        process.call_json("create_backup_job", {{"payload",
                                                 {{"name", "Gros"},
                                                  {"source_path", source.string()},
                                                  {"destination_path", (dir / "store").string()},
                                                  {"backup_type", "full"}}}});
    ASSERT_EQ(job.status, 200) << job.body;
    const auto backed_up = process.call_json("run_backup", {{"jobId", job.body["id"]}});
    ASSERT_EQ(backed_up.body["status"], "success") << backed_up.body;
    run = backed_up.body["id"].get<int64_t>();
    process.call_json("quit_application");
    process.wait_exit();
  }
  {
    WebProcess process(home, {"--token", "t"});
    ASSERT_NE(process.port(), 0);
    auto answer = std::async(std::launch::async, [&] {
      return process.call_json("restore_files",
                               {{"payload", {{"run_id", run}, {"target_path", target.string()}}}});
    });
    // Killed as soon as the restore's own temporary file is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (temporary_files_below(target) < 2 && std::chrono::steady_clock::now() < deadline &&
           answer.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
    }
    ASSERT_EQ(temporary_files_below(target), 2u) << "the restore ended before it could be killed";
    process.kill();
    answer.wait();
  }
  WebProcess process(home, {"--token", "t"});
  ASSERT_NE(process.port(), 0);
  EXPECT_EQ(temporary_files_below(target), 1u);
  EXPECT_EQ(read_file(target / "big.bin.kesto-part"), "the user's own file");
  const auto lines = process.call_json("recent_logs", {{"query", {{"limit", 5}}}});
  ASSERT_EQ(lines.status, 200) << lines.body;
  bool logged = false;
  for (const auto& line : lines.body) {
    logged = logged || line["message"].get<std::string>().ends_with(
                           " : 1 fichier(s) temporaire(s) laissé(s) par l'arrêt supprimé(s).");
  }
  EXPECT_TRUE(logged) << lines.body;
  process.call_json("quit_application");
  process.wait_exit();
}

}  // namespace
}  // namespace kesto
