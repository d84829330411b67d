/*
 * Runs backup_folder on real folders in a temporary directory and checks the outcome, the failure
 * lines and the files left on disk. Most tests go through BackupTest::run, and chain runs by
 * passing base_of() of an earlier outcome as the next base, since the fixture carries no catalogue
 * from run to run. RecordingEnv takes the place of the system's file calls where a test counts
 * opens, damages writes or raises the cancellation flag at a chosen moment. Runs that need a
 * lowered limit or an unprivileged user hand their result back as text.
 */
#include "core/backup.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/vfs.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/tests/engine_fixture.h"
#include "core/tests/request_fixture.h"
#include "core/verify.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::backup_request;
using testing::base_of;
using testing::list_tree;
using testing::read_file;
using testing::RecordingEnv;
using testing::TempDir;
using testing::write_file;

// Reduces a catalogue to its versions, so that one comparison shows a wrong version as well as a
// missing or surplus path. The map sorts by path, which keeps the catalogue's own order out of the
// result.
std::map<std::string, int64_t> versions(const BackupOutcome& outcome) {
  std::map<std::string, int64_t> out;
  for (const auto& [path, entry] : outcome.catalog) {
    out[path] = entry.version;
  }
  return out;
}

void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  ::lchown(root.c_str(), uid, gid);
  // The iterator does not visit root itself, which is why root is changed apart; otherwise the new
  // owner could not create entries directly in it. lchown() changes a link rather than what it
  // points to.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::lchown(entry.path().c_str(), uid, gid);
  }
}

// The settings of one run that differ from the defaults. The setters return the object itself so
// that they chain inside a call's argument. env and cancel are borrowed and must outlive the run;
// null means the system's own calls and a flag that stays down.
struct RunOptions {
  ScanFilter filter;
  bool verify = false;
  bool always_rehash = false;
  Env* env = nullptr;
  std::atomic<bool>* cancel = nullptr;

  RunOptions& with_filter(ScanFilter f) {
    filter = std::move(f);
    return *this;
  }
  RunOptions& verifying() {
    verify = true;
    return *this;
  }
  RunOptions& rehashing() {
    always_rehash = true;
    return *this;
  }
  RunOptions& with_env(Env* e) {
    env = e;
    return *this;
  }
  RunOptions& with_cancel(std::atomic<bool>* c) {
    cancel = c;
    return *this;
  }
  // The job's last successful run had this many files.
  RunOptions& after_files(uint64_t count) {
    return adjusting([count](BackupRequest& request) { request.last_run_files = count; });
  }
  // There is room for one change only, and after_files() uses it too: of two such calls on the
  // same options, the later one wins.
  RunOptions& adjusting(std::function<void(BackupRequest&)> change) {
    adjust = std::move(change);
    return *this;
  }
  std::function<void(BackupRequest&)> adjust;
};

// Gives a test its own empty folder with a source and a store path in it, and keeps the progress
// and failure log of the latest run for the checks that follow. The store is not created here, so
// a first run also meets a destination that does not exist yet.
class BackupTest : public ::testing::Test {
 protected:
  tl::expected<BackupOutcome, EngineError> run(BackupType type, BaseCatalog base = {},
                                               const RunOptions& options = RunOptions()) {
    BackupRequest request = backup_request(src, store, type);
    request.filter = options.filter;
    request.verify_after_write = options.verify;
    request.always_rehash = options.always_rehash;
    request.base = std::move(base);
    // Applied after the other fields, so a test can override any of them, the base included.
    if (options.adjust) {
      options.adjust(request);
    }
    std::atomic<bool> no_cancel{false};
    // New objects for each run, so counts and failure lines do not add up over a chain of runs. A
    // pointer or reference taken from an earlier run's log is dead after this.
    progress = std::make_unique<RunProgress>();
    failures = std::make_unique<FailureLog>();
    auto outcome = backup_folder(request, options.cancel ? *options.cancel : no_cancel, *progress,
                                 *failures, options.env ? *options.env : system_env());
    // The live progress and the final counters are two accounts of the same run. Comparing them
    // here makes each test that goes through run() check their agreement on success; after an
    // error there is no outcome to compare, and tests read progress alone.
    if (outcome) {
      const RunCounters& c = outcome->counters;
      EXPECT_EQ(progress->files_scanned, c.files_scanned);
      EXPECT_EQ(progress->files_copied, c.files_copied);
      EXPECT_EQ(progress->files_skipped, c.files_skipped);
      EXPECT_EQ(progress->files_deleted, c.files_deleted);
      EXPECT_EQ(progress->bytes_copied, c.bytes_copied);
      EXPECT_EQ(progress->bytes_total, c.bytes_total);
    }
    return outcome;
  }

  // Contents are C strings, which end at the first zero byte; tests that need random or long
  // contents call write_file() directly.
  void write_sources(std::initializer_list<std::pair<const char*, const char*>> files) {
    for (const auto& [name, content] : files) {
      write_file(src / name, content);
    }
  }

  // Declared before src and store, which are built from it; members are initialised in the order
  // of their declaration.
  TempDir dir;
  fs::path src = dir / "src";
  fs::path store = dir / "store";
  std::unique_ptr<RunProgress> progress;
  std::unique_ptr<FailureLog> failures;
};

TEST_F(BackupTest, FullRunsCopyEverythingEveryTimeWithVersionOne) {
  write_sources({{"a.txt", "alpha"}, {"docs/b.txt", "bravo!"}, {"docs/deep/c.bin", ""}});
  const Instant when = Instant{std::chrono::sys_days{std::chrono::year{2023} / 4 / 5}};
  // A fixed time in the past, so that a catalogue holding the time of the run instead of the
  // file's own would fail the check below.
  testing::set_mtime(src / "a.txt", when);

  const auto first = run(BackupType::full);
  ASSERT_TRUE(first.has_value()) << technical_text(first.error());
  const auto second = run(BackupType::full, base_of(*first));
  ASSERT_TRUE(second.has_value());
  // Nothing changed between the two runs and the second has a base, yet the three files are copied
  // again: 5 + 6 + 0 = 11 bytes, the empty file counting as a copied file like the others.
  EXPECT_EQ(second->counters, (RunCounters{.files_scanned = 3,
                                           .files_copied = 3,
                                           .files_skipped = 0,
                                           .files_deleted = 0,
                                           .files_filtered = 0,
                                           .bytes_copied = 11,
                                           .bytes_total = 11}));
  // The base already holds version 1 of each file; a full run does not count on from it to 2.
  EXPECT_EQ(versions(*second), (std::map<std::string, int64_t>{
                                   {"a.txt", 1}, {"docs/b.txt", 1}, {"docs/deep/c.bin", 1}}));
  const CatalogEntry& a = second->catalog.at("a.txt");
  EXPECT_EQ(a.file_size, 5u);
  EXPECT_EQ(a.modified_at, when);
  const std::atomic<bool> no{false};
  EXPECT_EQ(a.hash_blake3, *digest_file(src / "a.txt", no));
  EXPECT_EQ(read_file(store / "docs/b.txt"), "bravo!");
  EXPECT_EQ(list_tree(store), list_tree(src));
}

// The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops
// the file type. When lstat() fails the structure stays zeroed and the result is 0, which none of
// the modes expected in these tests equals.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The folders a run makes in the store take their source folder's bits; the owner keeps every
// right, so that the next run can still write into the copy of a read-only folder. A folder that
// already existed in the store keeps its own.
TEST_F(BackupTest, StoredFoldersKeepTheirSourcesPermissionBits) {
  write_sources({{"private/a.txt", "a"},
                 {"private/deep/b.txt", "b"},
                 {"shared/c.txt", "c"},
                 {"readonly/d.txt", "d"},
                 {"kept/e.txt", "e"}});
  // The bits are set after the files are written: an unprivileged user could not create d.txt in a
  // folder that is already 0555.
  fs::permissions(src / "private", fs::perms(0700));
  fs::permissions(src / "private/deep", fs::perms(0750));
  fs::permissions(src / "shared", fs::perms(0775));
  fs::permissions(src / "readonly", fs::perms(0555));
  fs::create_directories(store / "kept");
  fs::permissions(store / "kept", fs::perms(0711));
  ASSERT_TRUE(run(BackupType::full));
  EXPECT_EQ(mode_of(store / "private"), 0700u);
  EXPECT_EQ(mode_of(store / "private/deep"), 0750u);
  EXPECT_EQ(mode_of(store / "shared"), 0775u);
  // The source's 0555 with the owner's 0700 added gives 0755; group and others keep exactly what
  // the source grants.
  EXPECT_EQ(mode_of(store / "readonly"), 0755u);
  EXPECT_EQ(mode_of(store / "kept"), 0711u);
}

// A chain of folders deeper than the walk keeps open (an eighth of the descriptor limit, lowered
// here to 512): the folders beyond it are reached by their paths, every file is stored and every
// folder made in the store takes its source folder's bits.
TEST_F(BackupTest, AVeryDeepChainOfFoldersIsStoredWhole) {
  // An eighth of 512 is 64, so 300 levels go far past the folders kept open, while the deepest
  // path below the source, 601 bytes, leaves ample room under Linux's limit of 4096 for a whole
  // path.
  constexpr int kLevels = 300;
  // Levels 0, 3, 6 and so on get 0750, the others 0705, so one default given to all folders, or
  // bits shifted by a level, would show. Both include the owner's 0700, which a run adds anyway
  // and which would otherwise blur the comparison.
  const auto mode_at = [](int level) { return level % 3 == 0 ? 0750u : 0705u; };
  std::string relative;
  for (int level = 0; level < kLevels; ++level) {
    relative += "d/";
    write_file(src / (relative + "f"), std::to_string(level));
    fs::permissions(src / relative, fs::perms(mode_at(level)));
  }
  // The descriptor limit belongs to the whole process, so it is lowered in a child and the other
  // tests keep theirs. The outcome and the failure log stay in the child as well, hence the
  // summary as text; the store on disk is then checked from here.
  const std::string seen = testing::run_in_child([&] {
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = 512;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      return std::string("setrlimit failed");
    }
    const auto outcome = run(BackupType::full);
    if (!outcome) {
      return technical_text(outcome.error());
    }
    return std::to_string(outcome->counters.files_copied) + " copied, " +
           std::to_string(failures->messages().size()) + " failed";
  });
  EXPECT_EQ(seen, std::to_string(kLevels) + " copied, 0 failed");
  EXPECT_EQ(read_file(store / (relative + "f")), std::to_string(kLevels - 1));
  std::string folder;
  std::vector<int> wrong_modes;
  for (int level = 0; level < kLevels; ++level) {
    folder += "d/";
    if (mode_of(store / folder) != mode_at(level)) {
      wrong_modes.push_back(level);
    }
  }
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(wrong_modes.empty())
      << wrong_modes.size() << " folders, the first at level " << wrong_modes.front();
}

TEST_F(BackupTest, IncrementalWithNothingChangedOpensNoFile) {
  write_sources({{"a.txt", "alpha"}, {"docs/b.txt", "bravo"}, {"c.txt", "charlie"}});
  const auto first = run(BackupType::full);
  ASSERT_TRUE(first.has_value());
  RecordingEnv env;
  const auto second = run(BackupType::incremental, base_of(*first), RunOptions().with_env(&env));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->counters.files_copied, 0u);
  EXPECT_EQ(second->counters.files_skipped, 3u);
  EXPECT_EQ(second->counters.files_scanned, 3u);
  // The whole entries are compared, digests and versions included: a skipped file carries its base
  // entry over unchanged.
  EXPECT_EQ(second->catalog, first->catalog);
  // Size, times and the stored copy's metadata must be enough to decide. A single open on either
  // side would mean that an unchanged tree is being read.
  EXPECT_EQ(env.opened_below(src), 0u);
  EXPECT_EQ(env.opened_below(store), 0u);
}

TEST_F(BackupTest, TemporaryFilesLeftByAKilledRunGoWithTheNextRunOfAnyType) {
  for (const BackupType type :
       {BackupType::full, BackupType::differential, BackupType::incremental, BackupType::mirror}) {
    SCOPED_TRACE(std::string(backup_type_name(type)));
    // Each type starts from an empty store, so that what an earlier round left or removed cannot
    // decide this one.
    fs::remove_all(store);
    write_sources({{"a.txt", "alpha"}, {"docs/b.txt", "bravo"}});
    const auto first = run(BackupType::full);
    ASSERT_TRUE(first.has_value());
    write_file(store / "a.txt.kesto-part", "alp");
    // This leftover belongs to a file that neither the source nor the catalogue knows, unlike the
    // one of a.txt above; both must go, also in a run that copies nothing.
    write_file(store / "docs" / "gone.txt.kesto-part", std::string(4096, 'x'));
    const auto next = run(type, base_of(*first));
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(fs::exists(store / "a.txt.kesto-part"));
    EXPECT_FALSE(fs::exists(store / "docs" / "gone.txt.kesto-part"));
    // The counter tells of stored copies removed, and a temporary file is not one, even in a
    // mirror run.
    EXPECT_EQ(next->counters.files_deleted, 0u);
    EXPECT_EQ(read_file(store / "a.txt"), "alpha");
    EXPECT_TRUE(failures->messages().empty());
  }
}

TEST_F(BackupTest, IncrementalCopiesAgainAStoredCopyDeletedByHandKeepingItsVersion) {
  write_sources({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  auto first = run(BackupType::full);
  ASSERT_TRUE(first.has_value());
  BaseCatalog base = base_of(*first);
  // A value that no ordinary path would produce: a file treated as new would come out as 1 and one
  // treated as changed as 5, so 4 shows that only the missing copy was made good.
  base.at("a.txt").version = 4;
  fs::remove(store / "a.txt");
  const auto second = run(BackupType::incremental, base);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->counters.files_copied, 1u);
  EXPECT_EQ(second->counters.files_skipped, 1u);
  EXPECT_EQ(second->catalog.at("a.txt").version, 4);
  EXPECT_EQ(read_file(store / "a.txt"), "alpha");
}

TEST_F(BackupTest, ACatalogueThatRefersToItsBaseHoldsTheRowsOfOneThatCopiesIt) {
  write_sources({{"a.txt", "alpha"},
                 {"docs/b.txt", "bravo!"},
                 {"docs/deep/c.bin", ""},
                 {"touched.txt", "same"},
                 {"changed.txt", "before"}});
  // Each run has its own store, so that both ways start from the same one; the requests (and so
  // the bases) live here, beyond the catalogues' last read.
  struct Way {
    BackupRequest request;
    tl::expected<BackupOutcome, EngineError> outcome;
  };
  auto run_into = [&](const fs::path& destination, BackupType type, BaseCatalog base, bool refer) {
    auto way = std::make_unique<Way>();
    way->request = backup_request(src, destination, type);
    way->request.base = std::move(base);
    way->request.catalog_refers_to_base = refer;
    const std::atomic<bool> no_cancel{false};
    RunProgress run_progress;
    FailureLog run_failures;
    way->outcome = backup_folder(way->request, no_cancel, run_progress, run_failures);
    EXPECT_TRUE(way->outcome.has_value());
    return way;
  };
  const BackupType types[] = {BackupType::incremental, BackupType::differential,
                              BackupType::mirror};
  std::vector<std::unique_ptr<Way>> fulls;
  for (const BackupType type : types) {
    // Six full runs, two for each type, each into a folder named after the type and the flag, such
    // as "mirror1".
    for (const bool refer : {false, true}) {
      fulls.push_back(run_into(dir / (std::string(backup_type_name(type)) + std::to_string(refer)),
                               BackupType::full, {}, refer));
      ASSERT_TRUE(fulls.back()->outcome.has_value());
    }
  }
  write_file(src / "changed.txt", "after, longer");
  // Five seconds is beyond the 2 seconds that mtime_equal() allows on coarse file systems, so the
  // time counts as changed wherever the test runs. The content stays the same.
  testing::set_mtime(src / "touched.txt", fulls[0]->outcome->catalog.at("touched.txt").modified_at +
                                              std::chrono::seconds{5});
  write_file(src / "added.txt", "new");

  // Copies each row into an entry that owns its data, so the two catalogues can be compared field
  // by field whatever they refer to.
  auto rows = [](const Catalog& catalog) {
    std::vector<CatalogEntry> out;
    for (size_t i = 0; i < catalog.size(); ++i) {
      const CatalogRow row = catalog.row(i);
      out.push_back(CatalogEntry{std::string(row.file_path), row.file_size, row.modified_at,
                                 *row.hash_blake3, row.version, row.meta});
    }
    return out;
  };
  // The loops below must go through types and flags in the order in which fulls was filled: 0 and
  // 1 are the incremental pair, 2 and 3 the differential one, 4 and 5 the mirror one.
  size_t next_full = 0;
  for (const BackupType type : types) {
    SCOPED_TRACE(std::string(backup_type_name(type)));
    std::unique_ptr<Way> ways[2];
    for (const bool refer : {false, true}) {
      const Way& full = *fulls[next_full++];
      ways[refer] = run_into(full.request.destination, type, base_of(*full.outcome), refer);
      ASSERT_TRUE(ways[refer]->outcome.has_value());
    }
    const BackupOutcome& by_copy = *ways[0]->outcome;
    const BackupOutcome& by_reference = *ways[1]->outcome;
    EXPECT_FALSE(by_copy.catalog.refers_to_base());
    EXPECT_TRUE(by_reference.catalog.refers_to_base());
    EXPECT_EQ(by_reference.counters, by_copy.counters);
    // Of the six source files, a.txt, docs/b.txt and docs/deep/c.bin are as the full run left
    // them; the other three were touched, rewritten or added.
    EXPECT_EQ(by_reference.counters.files_skipped, 3u);

    // The same catalogue is read by index, by comparison, by iteration and by lookup, since each
    // of these ways has to merge the run's own rows with those of the base and could go wrong
    // alone.
    EXPECT_EQ(rows(by_reference.catalog), rows(by_copy.catalog));
    EXPECT_TRUE(by_reference.catalog == by_copy.catalog);
    std::vector<CatalogEntry> iterated;
    for (const auto& [path, entry] : by_reference.catalog) {
      iterated.push_back(entry);
    }
    EXPECT_EQ(iterated, rows(by_copy.catalog));
    EXPECT_EQ(by_reference.catalog.at("changed.txt").version, 2);
    EXPECT_EQ(by_reference.catalog.at("touched.txt"), by_copy.catalog.at("touched.txt"));
  }
}

// A rewrite that keeps the size is seen whatever its modification time says: a program that puts
// the old time back (a sync tool, an editor keeping times) still moves the change time.
TEST_F(BackupTest, ASameSizeRewriteIsCopiedEvenWithItsOldTimePutBack) {
  using namespace std::chrono_literals;
  // The 100 ms keep the times off whole seconds. With a fraction on both sides mtime_equal()
  // compares exactly; on a whole second it would let the 1 s case pass as equal.
  const Instant first = Instant{std::chrono::sys_days{std::chrono::year{2024} / 5 / 6}} + 100ms;
  const struct {
    const char* name;
    std::chrono::nanoseconds rewritten_at;  // after first
  } cases[] = {
      {"same-second.txt", 500ms},  // rewritten a moment after its backup
      {"next-second.txt", 1s},
      {"same-time.txt", 0ns},  // its old time put back
  };
  for (const auto& c : cases) {
    // Both contents are five bytes long, so the size gives no hint in any of the cases.
    write_file(src / c.name, "bravo");
    testing::set_mtime(src / c.name, first);
  }
  write_file(src / "untouched.txt", "alpha");
  const auto full = run(BackupType::full);
  ASSERT_TRUE(full.has_value());
  for (const auto& c : cases) {
    write_file(src / c.name, "BRAVO");
    testing::set_mtime(src / c.name, first + c.rewritten_at);
  }
  RecordingEnv env;
  std::atomic<int> untouched_opened{0};
  env.on_open = [&](const fs::path& path) {
    untouched_opened += path.filename() == "untouched.txt" ? 1 : 0;
  };
  const auto next = run(BackupType::incremental, base_of(*full), RunOptions().with_env(&env));
  ASSERT_TRUE(next.has_value());
  for (const auto& c : cases) {
    EXPECT_EQ(read_file(store / c.name), "BRAVO") << c.name;
    EXPECT_EQ(next->catalog.at(c.name).version, 2) << c.name;
  }
  EXPECT_EQ(next->counters.files_copied, 3u);
  // The control: a file nobody touched must not be opened, or the run could pass simply by reading
  // everything again.
  EXPECT_EQ(untouched_opened.load(), 0);
  // Its change time moved, its content did not: read again, copied no more.
  ::chmod((src / "untouched.txt").c_str(), 0644);
  const auto again = run(BackupType::incremental, base_of(*next));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->counters.files_copied, 0u);
  // The three rewritten files now match their new entries, and untouched.txt is read and found to
  // be the same, which makes four.
  EXPECT_EQ(again->counters.files_skipped, 4u);
}

TEST_F(BackupTest, DifferentialKeepsComparingWithTheLastFull) {
  write_sources({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  // Without a full run to compare with, everything counts as new and starts at version 1.
  const auto without_full = run(BackupType::differential);
  ASSERT_TRUE(without_full.has_value());
  EXPECT_EQ(without_full->counters.files_copied, 2u);
  EXPECT_EQ(versions(*without_full), (std::map<std::string, int64_t>{{"a.txt", 1}, {"b.txt", 1}}));

  const auto full = run(BackupType::full);
  ASSERT_TRUE(full.has_value());
  write_file(src / "a.txt", "alpha, edited once");
  for (int i = 0; i < 2; ++i) {
    // Both rounds take the full run as their base, not each other. The edited file is therefore
    // copied again in the second round and its version is 2 both times; comparing with the
    // previous differential would skip it.
    const auto differential = run(BackupType::differential, base_of(*full));
    ASSERT_TRUE(differential.has_value());
    EXPECT_EQ(differential->counters.files_copied, 1u);
    EXPECT_EQ(differential->counters.files_skipped, 1u);
    EXPECT_EQ(versions(*differential),
              (std::map<std::string, int64_t>{{"a.txt", 2}, {"b.txt", 1}}));
  }
}

TEST_F(BackupTest, MirrorDeletesWhatTheSourceLostAndTheFoldersLeftEmpty) {
  write_sources({{"keep.txt", "k"},
                 {"gone.txt", "g"},
                 {"deep/keep2.txt", "k2"},
                 {"deep/er/est/old.txt", "o"},
                 {"deep/er/old2.txt", "o2"}});
  const auto first = run(BackupType::mirror);
  ASSERT_TRUE(first.has_value());
  fs::remove(src / "gone.txt");
  fs::remove_all(src / "deep/er");
  write_file(store / "keep.txt.kesto-part", "leftover of a crash");
  // Left in the folder, this file would keep deep/er/est from becoming empty, and the folder would
  // still show up in the list below.
  write_file(store / "deep/er/est/x.kesto-part", "leftover");
  fs::create_directories(store / "empty/emptier");

  const auto second = run(BackupType::mirror, base_of(*first));
  ASSERT_TRUE(second.has_value());
  // gone.txt, old.txt and old2.txt. The two temporary files are removed too but are not counted.
  EXPECT_EQ(second->counters.files_deleted, 3u);
  EXPECT_EQ(second->counters.files_skipped, 2u);
  // An empty folder that the job never filled is not its own to remove.
  EXPECT_EQ(list_tree(store), (std::vector<std::string>{"deep/", "deep/keep2.txt", "empty/",
                                                        "empty/emptier/", "keep.txt"}));
  EXPECT_TRUE(failures->messages().empty());
}

TEST_F(BackupTest, MirrorDeletesStoredCopiesOfNewlyExcludedFiles) {
  write_sources({{"a.txt", "a"}, {"logs/1.log", "1"}, {"logs/2.log", "2"}, {"b.log", "b"}});
  const auto first = run(BackupType::mirror);
  ASSERT_TRUE(first.has_value());
  ScanFilter filter;
  filter.exclude_patterns = {"*.log"};
  const auto second = run(BackupType::mirror, base_of(*first), RunOptions().with_filter(filter));
  ASSERT_TRUE(second.has_value());
  // The pattern has no folder part and still matches inside logs/, so b.log and both files there
  // are filtered. Their stored copies go, and so does the emptied logs folder.
  EXPECT_EQ(second->counters.files_filtered, 3u);
  EXPECT_EQ(second->counters.files_deleted, 3u);
  EXPECT_EQ(list_tree(store), (std::vector<std::string>{"a.txt"}));
}

TEST_F(BackupTest, MirrorOfASourceThatLooksEmptyDeletesNothing) {
  for (int i = 0; i < 12; ++i) {
    write_file(src / ("f" + std::to_string(i) + ".txt"), "x");
  }
  const auto first = run(BackupType::mirror);
  ASSERT_TRUE(first.has_value());
  fs::remove_all(src);
  // The source is not literally empty: it holds two files, both excluded. The guard goes by the
  // files accepted, so this must stop the run just like a bare folder.
  write_sources({{"only.tmp", "t"}, {"sub/other.tmp", "t"}});
  const auto stored = list_tree(store);
  ScanFilter filter;
  filter.exclude_patterns = {"*.tmp"};
  const auto second = run(BackupType::mirror, base_of(*first), RunOptions().with_filter(filter));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EngineError{EngineError::SourceUnexpectedlyEmpty{12}});
  EXPECT_EQ(list_tree(store), stored);
  // Any other type stops the same way: an empty run would push the real restore point out.
  for (const BackupType type :
       {BackupType::incremental, BackupType::differential, BackupType::full}) {
    const auto other = run(type, base_of(*first), RunOptions().with_filter(filter).after_files(12));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), EngineError{EngineError::SourceUnexpectedlyEmpty{12}});
  }
  // A first mirror run, without a base, into a folder that already holds a backup.
  const auto without_base = run(BackupType::mirror, {}, RunOptions().with_filter(filter));
  ASSERT_FALSE(without_base.has_value());
  // With no base and no count from a last run, the 12 can only come from the files already lying
  // in the store.
  EXPECT_EQ(without_base.error(), EngineError{EngineError::SourceUnexpectedlyEmpty{12}});
  EXPECT_EQ(list_tree(store), stored);
}

TEST_F(BackupTest, CancellationKeepsWhatWasCopiedAndLeavesNoTemporaryFile) {
  for (int i = 0; i < 20; ++i) {
    write_file(src / ("f" + std::to_string(i)), testing::random_bytes(1000, i));
  }
  write_file(store / "unseen.txt", "would be deleted by a finished mirror run");
  std::atomic<bool> cancel{false};
  RecordingEnv env;
  int copies = 0;
  env.on_write = [&](int fd, const void* buffer, size_t size) {
    // The qualified call goes straight to the base class's write and so skips any override, which
    // would lead back into this hook.
    const ssize_t written = env.Env::write(fd, buffer, size);
    // Each 1000-byte file takes one write. The flag goes up once the fifth file's bytes are
    // written but before that copy is in place, so four copies stay and the fifth is discarded as
    // a temporary file.
    if (++copies == 5) {
      cancel = true;
    }
    return written;
  };
  const auto outcome =
      run(BackupType::mirror, {}, RunOptions().with_env(&env).with_cancel(&cancel));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is<EngineError::Cancelled>());
  const auto stored = list_tree(store);
  EXPECT_EQ(stored.size(), 5u);  // four copies and the untouched unseen.txt
  for (const auto& name : stored) {
    EXPECT_FALSE(name.ends_with(".kesto-part")) << name;
  }
  EXPECT_EQ(progress->files_copied, 4u);
  // The deletions of a mirror run need a complete view of the source; after a cancelled run they
  // must not have begun.
  EXPECT_TRUE(fs::exists(store / "unseen.txt"));
}

TEST_F(BackupTest, AVerificationMismatchIsAFailureLineAndTheOldCopyStays) {
  write_sources({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  write_file(store / "b.txt", "old b");
  RecordingEnv env;
  env.on_write = [&](int fd, const void* buffer, size_t size) {
    return env.corrupting_write(fd, buffer, size);
  };
  // Each write is damaged, so the read-back finds both copies wrong: one with an older copy in the
  // store, one without.
  const auto outcome = run(BackupType::mirror, {}, RunOptions().verifying().with_env(&env));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->counters.files_scanned, 2u);
  EXPECT_EQ(outcome->counters.files_copied, 0u);
  // A file that failed and has no base entry gets no row. A row here would promise a copy that the
  // store does not hold.
  EXPECT_TRUE(outcome->catalog.empty());
  const auto messages = failures->messages();
  const std::string mismatch = " (la copie relue ne correspond pas à la source)";
  // Compared as a set, because the order in which the two failures arrive is not part of what is
  // tested.
  EXPECT_EQ(
      std::set<std::string>(messages.begin(), messages.end()),
      (std::set<std::string>{"Fichier non sauvegardé : " + (store / "a.txt").string() + mismatch,
                             "Fichier non sauvegardé : " + (store / "b.txt").string() + mismatch}));
  EXPECT_EQ(read_file(store / "b.txt"), "old b");  // seen, so the mirror pass kept it
  EXPECT_EQ(list_tree(store), (std::vector<std::string>{"b.txt"}));
}

// Copies are read back a batch at a time: across several batches, a damaged copy in the middle
// of one costs only its own file, and every intact one of the same batch goes in place.
TEST_F(BackupTest, ReadBackBatchesPlaceEveryIntactCopyAndOnlyThose) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) {
    // The remainder is 5 for 5, 102, 199 and 296, so four of the 300 files are damaged, far enough
    // apart to fall among many intact ones; 296 remain.
    files.emplace((i % 97 == 5 ? "bad-" : "good-") + std::to_string(i) + ".txt",
                  "content " + std::to_string(i));
  }
  for (const auto& [name, content] : files) {
    write_file(src / name, content);
  }
  // An older copy under a name whose new copy will be damaged, to see that the failed replacement
  // leaves it alone.
  write_file(store / "bad-5.txt", "kept");
  RecordingEnv env;
  env.on_write = [&](int fd, const void* buffer, size_t size) {
    // The hook gets only a descriptor; its link under /proc tells which file is being written.
    // That is the temporary file, whose name starts with the target's, so the "bad-" prefix can
    // still be recognised.
    const fs::path written = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    return written.filename().string().starts_with("bad-") ? env.corrupting_write(fd, buffer, size)
                                                           : env.Env::write(fd, buffer, size);
  };
  const auto outcome = run(BackupType::full, {}, RunOptions().verifying().with_env(&env));
  ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
  EXPECT_EQ(outcome->counters.files_copied, 296u);
  EXPECT_EQ(progress->files_copied, 296u);
  EXPECT_EQ(outcome->catalog.size(), 296u);
  EXPECT_EQ(failures->messages().size(), 4u);
  EXPECT_EQ(read_file(store / "bad-5.txt"), "kept");
  for (const auto& [name, content] : files) {
    if (name.starts_with("good-")) {
      EXPECT_EQ(read_file(store / name), content) << name;
    } else {
      // bad-5.txt still holds "kept" and the other three have no stored copy, so none may read as
      // the source's content.
      EXPECT_NE(read_file(store / name), content) << name;
    }
  }
  for (const std::string& name : list_tree(store)) {
    EXPECT_FALSE(name.ends_with(".kesto-part")) << name;
  }
}

TEST_F(BackupTest, MirrorNeverReachesIntoAnotherFileSystemMountedInTheStore) {
  write_sources({{"a.txt", "a"}, {"stale.txt", "s"}, {"mounted/foreign.txt", "ours once"}});
  const auto first = run(BackupType::mirror);
  ASSERT_TRUE(first.has_value());
  fs::remove(src / "stale.txt");
  fs::remove_all(src / "mounted");
  if (::mount("none", (store / "mounted").c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "mounting needs privileges";
  }
  // Unmounts at the end of the test, also when an assertion returns early. As a local object it is
  // destroyed before the fixture's temporary folder is removed.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{store / "mounted"};
  // Written after the mount, so it lands in the mounted file system and hides the job's own copy
  // of the same name below. The base lists that name and the source has lost it, which makes it a
  // candidate for deletion.
  write_file(store / "mounted/foreign.txt", "not ours");
  const auto outcome = run(BackupType::mirror, base_of(*first));
  ASSERT_TRUE(outcome.has_value());
  // Only stale.txt; the mounted folder gives one failure line and the run still succeeds.
  EXPECT_EQ(outcome->counters.files_deleted, 1u);
  EXPECT_EQ(read_file(store / "mounted/foreign.txt"), "not ours");
  EXPECT_EQ(failures->messages(),
            std::vector<std::string>{"Fichier non sauvegardé : " + (store / "mounted").string() +
                                     " (un autre volume est monté dans la destination : rien n'y "
                                     "est supprimé)"});
}

TEST_F(BackupTest, LinksPlantedInTheStoreAreNeverWrittenThrough) {
  write_sources({{"sub/a.txt", "a"}, {"deep/er/b.txt", "b"}, {"c.txt", "c"}});
  fs::create_directories(store);
  fs::create_directories(dir / "outside1");
  fs::create_directories(dir / "outside2/er");
  write_file(dir / "outside3/c.txt", "theirs");
  fs::create_directory_symlink(dir / "outside1", store / "sub");  // one hop
  fs::create_directory_symlink(dir / "outside2", store / "hop");  // two hops:
  // The first hop stays inside the store and only the second leaves it, so looking at the
  // immediate target of the link would not be enough.
  fs::create_directory_symlink(store / "hop", store / "deep");    // deep → hop → …
  fs::create_symlink(dir / "outside3/c.txt", store / "c.txt");    // at the name
  const auto outcome = run(BackupType::incremental);
  ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
  // Only c.txt is copied. Renaming onto a link replaces the link itself, whereas a link among the
  // parent folders would carry the write to wherever it points.
  EXPECT_EQ(outcome->counters.files_copied, 1u);
  const std::string link =
      " (un lien symbolique se trouve sur le chemin de la copie : rien n'est écrit à travers lui)";
  const auto messages = failures->messages();
  EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()),
            (std::set<std::string>{
                "Fichier non sauvegardé : " + (src / "sub/a.txt").string() + link,
                "Fichier non sauvegardé : " + (src / "deep/er/b.txt").string() + link}));
  EXPECT_EQ(list_tree(dir / "outside1"), std::vector<std::string>{});
  // The folder made by the test itself, still empty: nothing was written through the two hops.
  EXPECT_EQ(list_tree(dir / "outside2"), std::vector<std::string>{"er/"});
  EXPECT_EQ(read_file(dir / "outside3/c.txt"), "theirs");
  EXPECT_FALSE(fs::is_symlink(store / "c.txt"));  // the link itself was replaced by the copy
  EXPECT_EQ(read_file(store / "c.txt"), "c");
}

TEST_F(BackupTest, AFolderThatBecameAFileAndTheReverseAreStoredAgain) {
  write_sources({{"x/inner.txt", "in x"}, {"y", "file y"}, {"z/deep/er.txt", "in z"}});
  const auto first = run(BackupType::incremental);
  ASSERT_TRUE(first.has_value());
  fs::remove_all(src / "x");
  fs::remove(src / "y");
  fs::remove_all(src / "z");
  // x and z turn from folders into files, z with a nested folder below it, and y turns from a file
  // into a folder.
  write_sources({{"x", "file x"}, {"y/inner.txt", "in y"}, {"z", "file z"}});
  for (int round = 0; round < 2; ++round) {
    // The base is the first run's in both rounds. The first round has to change the shape of the
    // store; the second meets a store already in the new shape with a catalogue that still
    // describes the old one.
    const auto next = run(BackupType::incremental, base_of(*first));
    ASSERT_TRUE(next.has_value()) << round;
    EXPECT_TRUE(failures->messages().empty()) << round;
    EXPECT_EQ(read_file(store / "x"), "file x");
    EXPECT_EQ(read_file(store / "y/inner.txt"), "in y");
    EXPECT_EQ(read_file(store / "z"), "file z");
  }
}

TEST_F(BackupTest, OddNamesAreStoredUnderTheirCatalogueNameAndNeverShareOne) {
  const std::string bad = "bad\xFF.txt";       // not UTF-8: catalogued as "bad\uFFFD.txt"
  const std::string also_bad = "bad\xFE.txt";  // the same catalogue name
  // The three bytes are the UTF-8 form of U+FFFD, which takes the place of the byte that is not
  // valid.
  const std::string replaced = "bad\xEF\xBF\xBD.txt";
  write_file(src / bad, "first");
  write_file(src / "a\\b.txt", "backslash");  // catalogued as a/b.txt
  // An ordinary file name on Linux, but the catalogue takes "\" as a separator, which makes the
  // first part "..". Such a path is refused rather than cleaned up, so the file gives a failure
  // line and no row.
  write_file(src / "..\\up.txt", "would climb out of the store");
  const auto outcome = run(BackupType::full);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(read_file(store / replaced), "first");
  EXPECT_EQ(read_file(store / "a/b.txt"), "backslash");
  EXPECT_TRUE(outcome->catalog.contains(replaced));
  EXPECT_TRUE(outcome->catalog.contains("a/b.txt"));
  EXPECT_EQ(outcome->catalog.size(), 2u);
  EXPECT_EQ(failures->messages(),
            std::vector<std::string>{"Fichier non sauvegardé : " + (src / "..\\up.txt").string() +
                                     " (son nom ne peut pas servir de chemin dans la sauvegarde)"});
  // What is catalogued is found again where the restore looks.
  std::vector<RestoreEntry> entries;
  for (const auto& [path, entry] : outcome->catalog) {
    entries.push_back({path, entry.file_size, entry.hash_blake3});
  }
  const std::atomic<bool> no{false};
  // Looks the files up by their catalogue names, so it succeeds only if the stored names were
  // rewritten in the same way as the catalogued ones.
  EXPECT_EQ(verify_entries(store, 1, entries, no).intact, 2u);

  write_file(src / also_bad, "second");
  write_file(src / "a/b.txt", "a real folder a");
  const auto clash = run(BackupType::full);
  ASSERT_TRUE(clash.has_value());
  // Each new file shares its catalogue name with one already there, so one of each pair is stored
  // and the number of rows does not grow.
  EXPECT_EQ(clash->catalog.size(), 2u);
  const auto messages = failures->messages();
  ASSERT_EQ(messages.size(), 3u);  // the ".." name and one of each pair
  // Which file of a pair is stored depends on the order in which the file system lists them, so
  // the test counts the common part of the message instead of expecting certain paths.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.find(
                                       "un autre élément de la source est déjà sauvegardé sous "
                                       "le nom ") != std::string::npos;
                          }),
            2);
}

TEST_F(BackupTest, AStoredCopyCountsOnlyWithTheSourcesSizeAndTime) {
  write_sources({{"a.txt", "current"}, {"b.txt", "current"}, {"c.txt", "current"}});
  const auto first = run(BackupType::full);
  ASSERT_TRUE(first.has_value());
  // An older backup of the same size in the folder (another disk at the same mount point).
  write_file(store / "a.txt", "old one");
  // "old one" and "current" are both seven bytes long, so only the modification time can tell the
  // stored copies from the source.
  write_file(store / "b.txt", "old one");
  testing::set_mtime(store / "b.txt", testing::mtime_of(src / "b.txt") + std::chrono::seconds{1});
  write_file(store / "c.txt", "old one");
  testing::set_mtime(store / "c.txt", testing::mtime_of(src / "c.txt"));  // indistinguishable
  const auto next = run(BackupType::incremental, base_of(*first));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->counters.files_copied, 2u);
  EXPECT_EQ(read_file(store / "a.txt"), "current");
  EXPECT_EQ(read_file(store / "b.txt"), "current");
  // Size and time both match the source, and an incremental run does not read the stored copy to
  // look further, so it counts as present and is left as it is.
  EXPECT_EQ(read_file(store / "c.txt"), "old one");
}

TEST_F(BackupTest, TheCatalogueHoldsTheDigestOfTheBytesStored) {
  write_sources({{"a.txt", "alpha"}});
  const auto first = run(BackupType::full);
  ASSERT_TRUE(first.has_value());
  write_file(src / "a.txt", "ALPHA");  // same size, new time: read to know
  RecordingEnv env;
  int opens = 0;
  env.on_open = [&](const fs::path& path) {
    // Changes the source when one run opens it a second time. A run that took the digest from one
    // read and the bytes from another would then catalogue "ALPHA" and store "omega". Opens of the
    // stored copy have another path and do not count.
    if (path == src / "a.txt" && ++opens == 2) {
      write_file(src / "a.txt", "omega");  // changed between two reads
    }
  };
  for (const auto type : {BackupType::full, BackupType::incremental}) {
    opens = 0;
    const auto outcome = run(type, base_of(*first), RunOptions().with_env(&env));
    ASSERT_TRUE(outcome.has_value());
    const std::atomic<bool> no{false};
    // The comparison is with the bytes in the store, not with the source, which may hold either
    // content by now.
    EXPECT_EQ(outcome->catalog.at("a.txt").hash_blake3, *digest_file(store / "a.txt", no));
    // Puts the content back in case the hook replaced it, so the next type starts from the same
    // source.
    write_file(src / "a.txt", "ALPHA");
  }
}

TEST_F(BackupTest, NamesTooLongForTheTemporarySuffixAreStored) {
  std::vector<std::string> names;
  // The suffix ".kesto-part" has 11 bytes and Linux file systems commonly allow 255 for a name:
  // 244 + 11 just fits, while from 245 on the temporary name has to be shortened.
  for (const size_t size : {244, 245, 250, 255}) {
    names.push_back(std::string(size - 4, 'n') + ".txt");
  }
  std::string accented;
  // The loop stops at 254 bytes, and the "x" added below makes 255, the longest name allowed.
  while (accented.size() < 253) {
    accented += "\xC3\xA9";  // é, two bytes
  }
  names.push_back(accented + "x");  // 255 bytes; its temporary name is cut between characters
  for (const auto& name : names) {
    write_file(src / name, name.substr(0, 3));
  }
  const auto outcome = run(BackupType::full);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(failures->messages().empty());
  for (const auto& name : names) {
    EXPECT_EQ(read_file(store / name), name.substr(0, 3)) << name.size();
  }
  // As many entries as names: no two files ended up sharing a copy, and no shortened temporary
  // name was left behind.
  EXPECT_EQ(list_tree(store).size(), names.size());
}

TEST_F(BackupTest, ACanceledMirrorRunTellsTheDeletionsItMade) {
  write_sources({{"keep.txt", "k"}});
  BaseCatalog base;
  for (int i = 0; i < 1000; ++i) {
    write_file(store / ("stale" + std::to_string(i)), "s");
    // Each stale file is both in the store and in the base while the source lacks it, so the run
    // has 1000 deletions ahead of it.
    base.emplace("stale" + std::to_string(i), BaseEntry{1, now_utc(), Digest(), 1});
  }
  std::atomic<bool> cancel{false};
  // Made here and not by run(), because the watcher needs the object before the run starts and
  // run() would replace it.
  progress = std::make_unique<RunProgress>();
  std::thread watcher([&] {
    // Waits for the first deletion to be counted. The second condition ends the loop when the run
    // finishes without deleting anything; the flag is then raised below, and join() cannot hang.
    while (progress->files_deleted.load() == 0 && !cancel.load()) {
    }
    cancel = true;
  });
  BackupRequest request = backup_request(src, store, BackupType::mirror);
  request.base = std::move(base);
  request.confirmed_deletions = 1000;
  failures = std::make_unique<FailureLog>();
  const auto outcome = backup_folder(request, cancel, *progress, *failures);
  cancel = true;
  watcher.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is<EngineError::Cancelled>());
  const uint64_t left = list_tree(store).size() - 1;  // keep.txt
  EXPECT_GT(left, 0u);
  // A cancelled run returns no counters, so progress is the only account of what it removed, and
  // it must match what is missing from the disk.
  EXPECT_EQ(progress->files_deleted.load(), 1000 - left);
}

// Runs body as nobody and splits what it printed into lines.
std::vector<std::string> lines_as_nobody(const std::function<std::string()>& body) {
  std::vector<std::string> lines;
  std::istringstream in(testing::run_as_nobody(body));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST_F(BackupTest, UnreadableFilesAndFoldersAreFailureLinesAndTheirCopiesStay) {
  write_sources({{"a.txt", "a"},
                 {"b.txt", "b"},
                 {"secret1.txt", "s1"},
                 {"secret2.txt", "s2"},
                 {"locked/inside.txt", "i"},
                 {"open/c.txt", "c"}});
  const auto first = run(BackupType::full);
  ASSERT_TRUE(first.has_value());
  BaseCatalog base = base_of(*first);
  // Not the digest of any content, so once the run reads a.txt it takes the file as changed and
  // copies it.
  base.at("a.txt").hash_blake3 = "stale";  // a changed file to copy
  // The store was made by the test's own user; the next run works as user 65534 and has to write
  // in it.
  chown_tree(store, 65534, 65534);
  for (const char* name : {"secret1.txt", "secret2.txt", "locked"}) {
    // Root can read files whatever their bits say, so these take effect only because the run below
    // is made as nobody.
    fs::permissions(src / name, fs::perms::none);
  }
  const auto lines = lines_as_nobody([&] {
    // Rehashing makes the run read each source file, so the two secret files fail on opening
    // although the base knows them.
    const auto outcome = run(BackupType::mirror, base, RunOptions().rehashing());
    std::string out = outcome ? "ok\n" : technical_text(outcome.error()) + "\n";
    if (outcome) {
      const RunCounters& c = outcome->counters;
      out += std::to_string(c.files_scanned) + " " + std::to_string(c.files_copied) + " " +
             std::to_string(c.files_skipped) + " " + std::to_string(c.files_deleted) + " " +
             std::to_string(c.bytes_total) + "\n";
    }
    for (const auto& line : failures->messages()) {
      out += line + "\n";
    }
    return out;
  });
  // One line for the result, one for the counters and three failures. The locked folder gives a
  // single line, not one for each file in it.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ok");
  // Scanned, copied, skipped, deleted and total bytes. The unreadable files are in none of these
  // counts: the total of 3 is the one byte of each readable file.
  EXPECT_EQ(lines[1], "3 1 2 0 3");  // a.txt, b.txt, open/c.txt
  const std::set<std::string> failure_lines(lines.begin() + 2, lines.end());
  EXPECT_EQ(
      failure_lines,
      (std::set<std::string>{
          "Fichier non sauvegardé : " + (src / "secret1.txt").string() + " (Permission denied)",
          "Fichier non sauvegardé : " + (src / "secret2.txt").string() + " (Permission denied)",
          "Fichier non sauvegardé : " + (src / "locked").string() + " (Permission denied)"}));
  // The sources still exist, only unreadable for now: their last good copies are kept.
  EXPECT_EQ(read_file(store / "secret1.txt"), "s1");
  EXPECT_EQ(read_file(store / "locked/inside.txt"), "i");
}

TEST_F(BackupTest, TwoHundredFailureLinesThenAnOverflowCount) {
  for (int i = 0; i < 250; ++i) {
    const fs::path path = src / ("locked" + std::to_string(i));
    write_file(path, "x");
    fs::permissions(path, fs::perms::none);
  }
  write_file(src / "readable.txt", "r");
  // Made and handed over beforehand, since nobody may not be allowed to create the store next to
  // the source.
  fs::create_directories(store);
  chown_tree(store, 65534, 65534);
  const auto lines = lines_as_nobody([&] {
    const auto outcome = run(BackupType::full);
    return (outcome ? std::to_string(outcome->counters.files_copied) : "error") + "\n" +
           std::to_string(failures->messages().size()) + "\n" +
           std::to_string(failures->overflow()) + "\n";
  });
  // One file is copied, 200 of the 250 failures are kept as lines, and the remaining 50 are only
  // counted.
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "200", "50"}));
}

// A total that grew with the walk showed a bar near 100 % with most files still to copy: while
// files are written, bytes_total is 0 (the walk goes on) or already the whole of the source.
TEST_F(BackupTest, TheTotalIsUnknownUntilTheWalkEndsThenWhole) {
  uint64_t whole = 0;
  for (int i = 0; i < 40; ++i) {
    // From 1000 to 1039 bytes, 40780 in all. A total taken in the middle of the walk would be a
    // partial sum, neither 0 nor the whole.
    const std::string content(static_cast<size_t>(1000 + i), 'x');
    write_file(src / ("f" + std::to_string(i)), content);
    whole += content.size();
  }
  RecordingEnv env;
  std::vector<uint64_t> seen;
  env.on_write = [&](int fd, const void* buffer, size_t size) {
    // Sampled at the moment of writing, when a progress bar would read it. Each file is small
    // enough for one write, hence the 40 samples expected below.
    seen.push_back(progress->bytes_total.load());
    return env.Env::write(fd, buffer, size);
  };
  const auto outcome = run(BackupType::full, {}, RunOptions().with_env(&env));
  ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
  ASSERT_EQ(seen.size(), 40u);
  for (const uint64_t total : seen) {
    EXPECT_TRUE(total == 0 || total == whole) << total;
  }
  EXPECT_EQ(progress->bytes_total.load(), whole);
}

// Bytes this process has made the block layer fetch from a device (/proc/self/io read_bytes).
uint64_t device_read_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  // Each line is a name with its colon followed by a number, so reading pairs walks through the
  // file line by line.
  while (io >> key >> value) {
    if (key == "read_bytes:") {
      return value;
    }
  }
  return 0;
}

// A copy read back from the page cache would prove nothing about the disk: with verification on,
// every byte written is fetched from the device again. The source was just written, so reading
// it comes from the cache and the device reads are the read-backs.
TEST_F(BackupTest, VerificationReadsEachCopyBackFromTheMedium) {
  struct statfs fs_info {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &fs_info), 0);
  // tmpfs keeps its files in memory, so nothing would be counted as read from a device and the
  // check would say nothing about verification.
  if (fs_info.f_type == TMPFS_MAGIC || !fs::exists("/proc/self/io")) {
    GTEST_SKIP() << "the test folder is not on a block device";
  }
  constexpr size_t kMiB = size_t{1} << 20;
  for (int i = 0; i < 8; ++i) {
    write_file(src / ("large-" + std::to_string(i)), testing::random_bytes(4 * kMiB, i));
  }
  for (int i = 0; i < 64; ++i) {
    // 8 files of 4 MiB and 64 of an eighth of a MiB make 32 + 8 = 40 MiB, in both large and small
    // files.
    write_file(src / "small" / std::to_string(i), testing::random_bytes(kMiB / 8, 100 + i));
  }
  for (const bool verify : {false, true}) {
    const uint64_t before = device_read_bytes();
    const auto outcome =
        run(BackupType::full, {}, verify ? RunOptions().verifying() : RunOptions());
    // The counter runs for the life of the process, so only the difference belongs to this run.
    const uint64_t read = device_read_bytes() - before;
    ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
    ASSERT_EQ(outcome->counters.bytes_copied, 40 * kMiB);
    if (verify) {
      EXPECT_GE(read, outcome->counters.bytes_copied);
    } else {
      // Without verification hardly anything should come from the device. The allowance of a
      // quarter, 10 MiB, leaves room for reads that have nothing to do with the copies.
      EXPECT_LT(read, outcome->counters.bytes_copied / 4);
    }
  }
}

}  // namespace
}  // namespace kesto
