// Every restore point of a job gives its source back as the run found it, bytes, permission bits
// and time, whatever the later runs replaced or removed. A model of the job (its kept points, each
// with the source its run saw) is driven against the real engine, for each backup type and for a
// job whose type changes: rounds of random changes to the source, a run after each, some runs
// killed half-way by SIGKILL from another process, and after every round each kept point is
// verified, then restored whole into an empty folder and compared with the model.
//
// The job keeps its six newest points, not the application's thirty, so that points leave
// retention and the version area is swept during the test. Source, store and restores lie on a
// tmpfs, where the flush that ends each run and each restore costs nothing. KESTO_HISTORY_SEED=<n>
// replays every case with another seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/backup.h"
#include "core/tests/engine_fixture.h"
#include "core/tests/history_model_support.h"
#include "core/tests/oracle_support.h"
#include "core/versions.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::JobHistory;
using testing::kChangedFrom;
using testing::kCreatedFrom;
using testing::list_files;
using testing::put_file;
using testing::random_content;
using testing::random_time;
using testing::read_state;
using testing::run_backup;
using testing::SourceState;
using testing::TempDir;

constexpr mode_t kModes[] = {0600, 0640, 0644, 0755, 0444, 04755};

template <typename T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& items) {
  return items[rng() % items.size()];
}

std::vector<std::string> files_below(const fs::path& root) {
  return testing::keys_of(list_files(root));
}

// The folders below root, root itself as "".
std::vector<std::string> folders_below(const fs::path& root) {
  std::vector<std::string> out = {""};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) {
      out.push_back(fs::relative(entry.path(), root).generic_string());
    }
  }
  return out;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Random changes to a source tree of small files, each kind of change a run must tell apart. New
// names come from a counter, so no name is ever drawn twice.
class SourceEditor {
 public:
  SourceEditor(fs::path root, uint64_t seed) : root_(std::move(root)), rng_(seed) {}

  std::mt19937_64& rng() { return rng_; }

  void create(size_t files) {
    for (size_t i = 0; i < files; ++i) {
      if (i % 8 == 0) {
        add_folder();
      }
      add_file();
      if (rng_() % 3 == 0) {
        chmod_file(pick(rng_, files_below(root_)));
      }
    }
  }

  // A few changes of any kind, adding or deleting to keep between 40 and 80 files.
  void change() {
    const size_t changes = 4 + rng_() % 9;
    for (size_t i = 0; i < changes; ++i) {
      const std::vector<std::string> files = files_below(root_);
      if (files.size() < 40) {
        add_file();
        continue;
      }
      const std::string& file = pick(rng_, files);
      if (files.size() > 80) {
        fs::remove(root_ / file);
        continue;
      }
      switch (rng_() % 12) {
        case 0:
          add_file();
          break;
        case 1:
          edit(file);
          break;
        case 2:
        case 3:
          rewrite_keeping_time(file);
          break;
        case 4:
          fs::remove(root_ / file);
          break;
        case 5:
          rename_file(file);
          break;
        case 6:
          folder_to_file();
          break;
        case 7:
          file_to_folder(file);
          break;
        case 8:
          chmod_file(file);
          break;
        case 9:
          duplicate(file);
          break;
        case 10:
          put_back_earlier(file);
          break;
        default:
          rename_folder();
          break;
      }
    }
  }

 private:
  std::string new_name(const char* stem) {
    static constexpr const char* kExtensions[] = {".txt", ".odt", ".jpg", ""};
    return std::string(stem) + " " + std::to_string(++names_) + kExtensions[rng_() % 4];
  }

  std::string content(uint64_t size) { return random_content(rng_, size); }
  uint64_t small_size() { return rng_() % 7 == 0 ? rng_() % 3 : rng_() % 6000; }

  void add_file() {
    const std::string folder = pick(rng_, folders_below(root_));
    put_file(root_ / joined(folder, new_name("note")), content(small_size()),
             random_time(rng_, kCreatedFrom));
  }

  void add_folder() {
    const std::vector<std::string> folders = folders_below(root_);
    std::string parent = pick(rng_, folders);
    if (std::count(parent.begin(), parent.end(), '/') >= 2) {
      parent.clear();
    }
    fs::create_directories(root_ / joined(parent, new_name("dossier")));
  }

  void edit(const std::string& file) {
    remember(file);
    put_file(root_ / file, content(small_size()), random_time(rng_, kChangedFrom));
  }

  // An earlier content back with its time, as an undo or a copy put back by hand would do: most
  // often one this file held, else one another file held.
  void put_back_earlier(const std::string& file) {
    const auto own = earlier_.find(file);
    if (own != earlier_.end() && rng_() % 4 != 0) {
      put_file(root_ / file, own->second.first, own->second.second);
    } else if (!earlier_.empty()) {
      const auto& [bytes, modified_at] =
          std::next(earlier_.begin(), static_cast<ptrdiff_t>(rng_() % earlier_.size()))->second;
      put_file(root_ / file, bytes, modified_at);
    }
  }

  // The same bytes under a new name: one content listed at two paths.
  void duplicate(const std::string& file) {
    const fs::path path = root_ / file;
    put_file(path.parent_path() / new_name("copie"), testing::read_file(path),
             random_time(rng_, kChangedFrom));
  }

  void remember(const std::string& file) {
    const fs::path path = root_ / file;
    earlier_[file] = {testing::read_file(path), testing::mtime_of(path)};
  }

  // New bytes, same size, and the old time put back: only the change time tells.
  void rewrite_keeping_time(const std::string& file) {
    const fs::path path = root_ / file;
    const Instant before = testing::mtime_of(path);
    const uint64_t size = fs::file_size(path);
    remember(file);
    testing::write_file(path, content(size == 0 ? 1 + rng_() % 100 : size));
    testing::set_mtime(path, before);
  }

  // Sometimes over another file, which then holds this one's bytes, time and inode.
  void rename_file(const std::string& file) {
    const std::vector<std::string> files = files_below(root_);
    std::string to = joined(pick(rng_, folders_below(root_)), new_name("renommé"));
    if (rng_() % 4 == 0) {
      to = pick(rng_, files);
    }
    if (to != file) {
      fs::rename(root_ / file, root_ / to);
    }
  }

  void folder_to_file() {
    const std::vector<std::string> folders = folders_below(root_);
    const std::string& folder = pick(rng_, folders);
    if (folder.empty()) {
      return;
    }
    fs::remove_all(root_ / folder);
    put_file(root_ / folder, content(small_size()), random_time(rng_, kChangedFrom));
  }

  void file_to_folder(const std::string& file) {
    fs::remove(root_ / file);
    for (uint64_t n = 1 + rng_() % 3; n > 0; --n) {
      put_file(root_ / file / new_name("dedans"), content(small_size()),
               random_time(rng_, kChangedFrom));
    }
  }

  void chmod_file(const std::string& file) {
    fs::permissions(root_ / file, static_cast<fs::perms>(kModes[rng_() % std::size(kModes)]),
                    fs::perm_options::replace);
  }

  void rename_folder() {
    const std::vector<std::string> folders = folders_below(root_);
    const std::string& folder = pick(rng_, folders);
    if (!folder.empty()) {
      const fs::path from = root_ / folder;
      fs::rename(from, from.parent_path() / new_name("dossier"));
    }
  }

  fs::path root_;
  std::mt19937_64 rng_;
  uint64_t names_ = 0;
  // The last content each file held before a change, with its time.
  std::map<std::string, std::pair<std::string, Instant>> earlier_;
};

// A run as the user sees it: a mirror that asks to confirm its deletions is confirmed.
tl::expected<BackupOutcome, EngineError> run_confirmed(BackupRequest request) {
  auto outcome = run_backup(request);
  if (!outcome && outcome.error().is<EngineError::MassDeletion>()) {
    request.confirmed_deletions = outcome.error().get_if<EngineError::MassDeletion>()->count;
    outcome = run_backup(request);
  }
  return outcome;
}

// The run in a process of its own, killed after `delay`; true when the kill came before it ended.
bool run_killed(const BackupRequest& request, std::chrono::microseconds delay) {
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    const std::atomic<bool> no_cancel{false};
    RunProgress progress;
    FailureLog failures;
    (void)backup_folder(request, no_cancel, progress, failures);
    ::_exit(0);
  }
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status);
}

// A job of one type, or (no type) one whose type the user changes now and then.
// Six kept points make points leave and the version area be swept during the test; thirty keep
// every point of the run to the end.
struct HistoryCase {
  std::optional<BackupType> type;
  uint64_t seed;
  size_t kept = 6;

  std::string name() const {
    return (type ? std::string(backup_type_name(*type)) : std::string("changing_type")) +
           "_keeping_" + std::to_string(kept);
  }
};

void PrintTo(const HistoryCase& c, std::ostream* out) {
  *out << c.name() << ", seed " << c.seed;
}

constexpr BackupType kTypes[] = {BackupType::full, BackupType::differential,
                                 BackupType::incremental, BackupType::mirror};

uint64_t seed_for(const HistoryCase& c) {
  const char* chosen = std::getenv("KESTO_HISTORY_SEED");
  return chosen != nullptr ? std::strtoull(chosen, nullptr, 0) : c.seed;
}

class HistoryModelTest : public ::testing::TestWithParam<HistoryCase>,
                         protected testing::HistoryDisks {
 protected:
  static constexpr size_t kRounds = 30;
};

TEST_P(HistoryModelTest, EveryKeptPointGivesItsSourceBack) {
  const std::optional<BackupType> type = GetParam().type;
  const uint64_t seed = seed_for(GetParam());
  std::cout << "[          ] " << GetParam().name() << ", seed " << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  SourceEditor editor(src, seed);
  std::mt19937_64& rng = editor.rng();
  JobHistory job(type.value_or(BackupType::full), GetParam().kept);
  fs::create_directories(src);
  fs::create_directories(store);
  editor.create(60);
  size_t killed = 0;
  size_t kills = 0;
  auto last_run = std::chrono::microseconds(30'000);
  for (size_t round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 1) {
      editor.change();
    }
    if (!type && rng() % 3 == 0) {
      job.change_type(kTypes[rng() % std::size(kTypes)]);
    }
    SCOPED_TRACE(backup_type_name(job.type()));
    SourceState source = read_state(src);
    BackupRequest request = job.request(src, store);
    // As the application does, only a run after one that did not end looks for leftovers.
    request.clean_leftovers = round == 1;
    // A quarter of the runs are killed, some of them twice, each within the time a run takes, so
    // that most kills land while it works.
    while (round > 1 && rng() % 4 == 0) {
      const auto span = std::min<int64_t>(30'000, last_run.count() * 5 / 4);
      kills += 1;
      killed += run_killed(request, std::chrono::microseconds(rng() % (span + 1))) ? 1 : 0;
      request.clean_leftovers = true;
    }
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_confirmed(request);
    last_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
    job.add(round, *outcome, std::move(source), store);
    testing::expect_every_point_restores(job, store, target);
    if (HasFailure()) {
      return;
    }
  }
  std::cout << "[          ] " << killed << " of " << kills << " runs killed before their end, "
            << job.swept() << " versions swept\n";
}

INSTANTIATE_TEST_SUITE_P(EveryType, HistoryModelTest,
                         ::testing::Values(HistoryCase{BackupType::full, 0x4b31},
                                           HistoryCase{BackupType::differential, 0x4b32},
                                           HistoryCase{BackupType::incremental, 0x4b33},
                                           HistoryCase{BackupType::mirror, 0x4b34},
                                           HistoryCase{std::nullopt, 0x4b35},
                                           HistoryCase{BackupType::full, 0x4b41, 30},
                                           HistoryCase{BackupType::differential, 0x4b42, 30},
                                           HistoryCase{BackupType::incremental, 0x4b43, 30},
                                           HistoryCase{BackupType::mirror, 0x4b44, 30}),
                         [](const auto& param_info) { return param_info.param.name(); });

// Files of `count` sizes below 6000 bytes spread over ten folders, with mixed permissions.
void make_files(const fs::path& root, const std::string& prefix, size_t count,
                std::mt19937_64& rng) {
  for (size_t i = 0; i < count; ++i) {
    const fs::path path =
        root / (prefix + std::to_string(i % 10)) / ("fichier " + std::to_string(i) + ".bin");
    put_file(path, random_content(rng, 1 + rng() % 6000), random_time(rng, kCreatedFrom));
    fs::permissions(path, static_cast<fs::perms>(kModes[i % 4]), fs::perm_options::replace);
  }
}

class HistoryTest : public ::testing::Test, protected testing::HistoryDisks {
 protected:
  HistoryTest() { fs::create_directories(store); }

  // A run of job that must succeed, kept as its newest point.
  void run(JobHistory& job, size_t round) {
    SourceState source = read_state(src);
    auto outcome = run_backup(job.request(src, store));
    ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
    job.add(round, *outcome, std::move(source), store);
  }

  // The store's files that are not in the version area.
  size_t stored_files() const {
    size_t count = 0;
    for (const auto& [path, stat] : list_files(store)) {
      count += in_version_area(path) ? 0 : 1;
    }
    return count;
  }

  // The files of the point that are still at their paths in the store.
  size_t files_in_place(const testing::RestorePoint& point) const {
    return static_cast<size_t>(std::count_if(
        point.entries.begin(), point.entries.end(),
        [&](const CatalogEntry& entry) { return fs::is_regular_file(store / entry.file_path); }));
  }

  // The bytes the store's regular files take on disk, each inode counted once.
  uint64_t store_bytes() const {
    std::set<std::pair<dev_t, ino_t>> seen;
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(store)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          seen.emplace(st.st_dev, st.st_ino).second) {
        bytes += static_cast<uint64_t>(st.st_blocks) * 512;
      }
    }
    return bytes;
  }
};

TEST_F(HistoryTest, MassOverwriteKeepsThePointBefore) {
  std::mt19937_64 rng(0x4b41);
  make_files(src, "dossier ", 200, rng);
  JobHistory job(BackupType::incremental, 30);
  ASSERT_NO_FATAL_FAILURE(run(job, 1));
  for (const auto& [path, stat] : list_files(src)) {
    testing::write_file(src / path, random_content(rng, stat.size));
  }
  SourceState source = read_state(src);
  auto outcome = run_backup(job.request(src, store));
  ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
  EXPECT_EQ(outcome->files_overwritten, 200U);
  EXPECT_TRUE(is_mass_overwrite(outcome->files_overwritten, outcome->counters.files_scanned));
  job.add(2, *outcome, std::move(source), store);
  testing::expect_every_point_restores(job, store, target);
}

// A file rewritten with its size and its old time put back leaves the stored copy of the point
// before with the same size and time as the new one; a restore of that point gives back the
// point's bytes whether it verifies what it reads or not.
TEST_F(HistoryTest, RewriteKeepingItsTimeRestoresThePointBefore) {
  std::mt19937_64 rng(0x4b44);
  make_files(src, "dossier ", 20, rng);
  JobHistory job(BackupType::incremental, 30);
  ASSERT_NO_FATAL_FAILURE(run(job, 1));
  for (const auto& [path, stat] : list_files(src)) {
    put_file(src / path, random_content(rng, stat.size), stat.modified_at);
  }
  ASSERT_NO_FATAL_FAILURE(run(job, 2));
  for (const bool verify : {true, false}) {
    EXPECT_EQ(testing::restore_differences(store, target, job.points().front(), verify),
              std::vector<std::string>{})
        << (verify ? "with" : "without") << " verification";
  }
}

// A file's content changes and comes back, each time with the same size and time: A, then B, then
// A again, then C. The store's copy of B must outlive the return of A (a differential run compares
// with its base, which lists A as the file is now) so that the point that listed B still gives it
// back once C replaces it.
TEST_F(HistoryTest, ContentThatComesBackKeepsTheOneBetween) {
  for (const BackupType type :
       {BackupType::full, BackupType::differential, BackupType::incremental, BackupType::mirror}) {
    SCOPED_TRACE(backup_type_name(type));
    src = disk / backup_type_name(type) / "source";
    store = disk / backup_type_name(type) / "store";
    fs::create_directories(store);
    std::mt19937_64 rng(0x4b45);
    const Instant kept_time = random_time(rng, kCreatedFrom);
    const std::string a = random_content(rng, 3000);
    const std::string b = random_content(rng, 3000);
    JobHistory job(type, 30);
    size_t round = 0;
    for (const std::string& content : {a, b, a, random_content(rng, 4000)}) {
      put_file(src / "rapport.odt", content, kept_time);
      ASSERT_NO_FATAL_FAILURE(run(job, ++round));
    }
    testing::expect_every_point_restores(job, store, target);
  }
}

// A mirror run that would delete most of what the job holds asks first and deletes nothing; run
// again with the count it gave, it deletes them, and the point before still gives every file back.
// The files go either with their folders or because each folder became a file of the same name.
TEST_F(HistoryTest, ConfirmedMirrorDeletionKeepsThePointBefore) {
  const struct {
    const char* name;
    bool folders_become_files;
  } cases[] = {{"deleted", false}, {"folders replaced by files", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    src = disk / c.name / "source";
    store = disk / c.name / "store";
    fs::create_directories(store);
    std::mt19937_64 rng(0x4b42);
    make_files(src, "à supprimer ", 200, rng);
    make_files(src, "gardé ", 10, rng);
    JobHistory job(BackupType::mirror, 30);
    ASSERT_NO_FATAL_FAILURE(run(job, 1));
    for (size_t i = 0; i < 10; ++i) {
      const fs::path folder = src / ("à supprimer " + std::to_string(i));
      fs::remove_all(folder);
      if (c.folders_become_files) {
        put_file(folder, random_content(rng, 100), random_time(rng, kChangedFrom));
      }
    }
    SourceState source = read_state(src);
    BackupRequest request = job.request(src, store);
    auto refused = run_backup(request);
    ASSERT_FALSE(refused.has_value());
    const auto* mass = refused.error().get_if<EngineError::MassDeletion>();
    ASSERT_NE(mass, nullptr) << technical_text(refused.error());
    EXPECT_EQ(mass->count, 200U);
    EXPECT_EQ(files_in_place(job.points().back()), 210U) << "a refused run deletes nothing";

    request.confirmed_deletions = mass->count;
    auto outcome = run_backup(request);
    ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
    EXPECT_EQ(outcome->counters.files_deleted, 200U);
    EXPECT_EQ(stored_files(), source.size());
    job.add(2, *outcome, std::move(source), store);
    testing::expect_every_point_restores(job, store, target);
  }
}

// Six full runs, each rewriting every file, with two points kept: once swept, the store holds
// the two points' contents and nothing more.
TEST_F(HistoryTest, RetentionLeavesNoBytesBehind) {
  std::mt19937_64 rng(0x4b43);
  JobHistory job(BackupType::full, 2);
  for (size_t i = 0; i < 40; ++i) {
    put_file(src / ("dossier " + std::to_string(i % 4)) / ("image " + std::to_string(i) + ".raw"),
             random_content(rng, 4096 + rng() % 40000), random_time(rng, kCreatedFrom));
  }
  for (size_t round = 1; round <= 6; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    if (round > 1) {
      for (const auto& [path, stat] : list_files(src)) {
        put_file(src / path, random_content(rng, 4096 + rng() % 40000),
                 random_time(rng, kChangedFrom));
      }
    }
    ASSERT_NO_FATAL_FAILURE(run(job, round));
    uint64_t listed = 0;
    uint64_t contents = 0;
    for (const auto& [digest, size] : job.listed_contents()) {
      listed += size;
      contents += 1;
    }
    const uint64_t held = store_bytes();
    EXPECT_LE(held, listed + listed / 20 + contents * 4096)
        << held << " bytes held for " << contents << " contents of " << listed << " bytes";
    testing::expect_every_point_restores(job, store, target);
  }
}

}  // namespace
}  // namespace kesto
