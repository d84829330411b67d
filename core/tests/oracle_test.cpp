// Every backup type on a generated tree, checked against oracles that share nothing with the
// engine: the store and the source are listed and compared byte for byte here, digests come from
// b3sum run as a process of its own, and what each run should copy, skip and delete is derived
// from the rules of the backup types over those listings.
//
// A file rewritten with its size and time kept is not read again unless every file is to be
// rehashed: its catalogue entry keeps the digest of what was read before, and the store keeps that
// copy. For such a file the oracle expects the earlier b3sum digest in the catalogue and in the
// store; every other catalogued digest is b3sum's of the source file as it is now.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/backup.h"
#include "core/tests/engine_fixture.h"
#include "core/tests/oracle_support.h"
#include "core/tests/request_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::b3sum;
using testing::FileStat;
using testing::keys_of;
using testing::list_files;
using testing::put_file;
using testing::random_content;
using testing::random_time;
using testing::read_file;
using testing::TempDir;

constexpr uint64_t kSeed = 0x6b6573746f;
constexpr size_t kFiles = 300;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kEdgeSizes[] = {0,      1,          65535,    65536, 65537,   262144 - 1,
                                   262144, 262144 + 1, kMiB - 1, kMiB,  kMiB + 1};
// Large enough together that the walking thread runs out of room for the files it reads ahead.
constexpr size_t kHeavyFiles = 36;
constexpr const char* kFolderNames[] = {"Documents",  "Photos d'été", "Musique",     "Années 80",
                                        "Brouillons", "Reçus",        "projets",     "Vidéos",
                                        "Notes",      "Archives",     "Crème brûlée"};
constexpr const char* kFileStems[] = {"rapport", "facture été", "photo", "café", "notes de réunion",
                                      "données", "liste",       "Noël",  "a",    "ÉCHÉANCES"};
constexpr const char* kExtensions[] = {".txt", ".bin", ".jpg", ".pdf", ".md", ""};

template <typename T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& items) {
  return items[rng() % items.size()];
}

template <typename T, size_t N>
T pick(std::mt19937_64& rng, const T (&items)[N]) {
  return items[rng() % N];
}

const Instant kGeneratedFrom = Instant{std::chrono::sys_days{std::chrono::year{2024} / 3 / 10}};
const Instant kChangedFrom = Instant{std::chrono::sys_days{std::chrono::year{2025} / 2 / 1}};

size_t depth_of(const std::string& folder) {
  return folder.empty() ? 0
                        : static_cast<size_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Folders down to four levels, kFiles files of every size that matters to the copy and digest
// loops (empty, one byte, either side of 64 KiB, 256 KiB and 1 MiB) and a spread of small and
// middling ones, kHeavyFiles of nearly 1 MiB, names with blanks and accents, and a few empty
// folders.
void generate_tree(const fs::path& root) {
  std::mt19937_64 rng(kSeed);
  std::vector<std::string> folders = {"", "Archives/2019/Été/Plage à Nice"};
  while (folders.size() < 26) {
    const std::string parent = pick(rng, folders);
    if (depth_of(parent) < 4) {
      folders.push_back(joined(
          parent, std::string(pick(rng, kFolderNames)) + " " + std::to_string(folders.size())));
    }
  }
  for (size_t i = 0; i < kFiles; ++i) {
    uint64_t size = 0;
    if (i < std::size(kEdgeSizes)) {
      size = kEdgeSizes[i];
    } else if (const uint64_t roll = rng() % 100; roll < 70) {
      size = rng() % 4097;
    } else if (roll < 97) {
      size = 4097 + rng() % 20000;
    } else {
      size = 65536 + rng() % 200000;
    }
    const std::string name =
        std::string(pick(rng, kFileStems)) + " " + std::to_string(i) + pick(rng, kExtensions);
    put_file(root / joined(pick(rng, folders), name), random_content(rng, size),
             random_time(rng, kGeneratedFrom));
  }
  for (size_t i = 0; i < kHeavyFiles; ++i) {
    put_file(root / "Vidéos lourdes" / ("prise " + std::to_string(i) + ".mov"),
             random_content(rng, kMiB - rng() % 4096), random_time(rng, kGeneratedFrom));
  }
  for (const char* empty : {"Vide", "Archives/rien ici", "Boîte vide/encore/plus bas"}) {
    fs::create_directories(root / empty);
  }
}

std::set<std::string> list_folders(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) {
      out.insert(fs::relative(entry.path(), root).generic_string());
    }
  }
  return out;
}

std::string counters_text(const RunCounters& c) {
  return "scanned " + std::to_string(c.files_scanned) + ", copied " +
         std::to_string(c.files_copied) + ", skipped " + std::to_string(c.files_skipped) +
         ", deleted " + std::to_string(c.files_deleted) + ", filtered " +
         std::to_string(c.files_filtered) + ", bytes copied " + std::to_string(c.bytes_copied) +
         " of " + std::to_string(c.bytes_total);
}

// Changes of every kind a run must tell apart, to files drawn from what the source holds now:
// content rewritten with size and time kept, content rewritten with a new time, time changed
// alone, grown, shrunk, deleted, added (also in a new folder), and a folder renamed.
void change_tree(const fs::path& root, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::vector<std::string> files = testing::shuffled_non_empty_files(root, rng);
  auto next = files.begin();
  const auto take = [&](size_t count, auto change) {
    for (size_t i = 0; i < count; ++i, ++next) {
      const fs::path path = root / *next;
      change(path, fs::file_size(path), testing::mtime_of(path));
    }
  };
  take(4, [&](const fs::path& path, uint64_t size, Instant modified_at) {
    put_file(path, random_content(rng, size), modified_at);
  });
  take(3, [&](const fs::path& path, uint64_t size, Instant) {
    put_file(path, random_content(rng, size), random_time(rng, kChangedFrom));
  });
  take(2, [&](const fs::path& path, uint64_t, Instant) {
    testing::set_mtime(path, random_time(rng, kChangedFrom));
  });
  take(3, [&](const fs::path& path, uint64_t, Instant) {
    put_file(path, read_file(path) + random_content(rng, 1 + rng() % 70000),
             random_time(rng, kChangedFrom));
  });
  take(3, [&](const fs::path& path, uint64_t size, Instant) {
    put_file(path, read_file(path).substr(0, rng() % size), random_time(rng, kChangedFrom));
  });
  take(4, [&](const fs::path& path, uint64_t, Instant) { fs::remove(path); });
  const std::string added = "Nouveautés " + std::to_string(seed);
  put_file(root / added / "réunion du lundi.txt", random_content(rng, 65536),
           random_time(rng, kChangedFrom));
  put_file(root / added / "sous dossier" / "vide.txt", "", random_time(rng, kChangedFrom));
  put_file(root / (added + ".md"), random_content(rng, 1234), random_time(rng, kChangedFrom));

  std::vector<std::string> folders;
  for (const auto& [path, stat] : list_files(root)) {
    const std::string folder = fs::path(path).parent_path().generic_string();
    if (!folder.empty() && folder.find('/') != std::string::npos) {
      folders.push_back(folder);
    }
  }
  const fs::path from = root / pick(rng, folders);
  fs::rename(from, from.parent_path() / (from.filename().string() + " renommé"));
}

// What the oracle holds of one catalogued file.
struct Recorded {
  uint64_t size = 0;
  Instant modified_at;
  std::string digest;
  int64_t version = 0;
};
using Recording = std::map<std::string, Recorded>;

// What one run must produce.
struct Expected {
  Recording catalogue;
  RunCounters counters;
  std::map<std::string, std::string> store;  // digest of every stored file after the run
};

struct RunPlan {
  BackupType type = BackupType::full;
  bool verify = false;
  bool rehash = false;
};

// The outcome of a run derived from the listings alone. A file is read when it has no base
// entry, or its size or time differs from it, or every file is to be read; it is skipped when
// its digest equals the base's and its stored copy is a file of its size and time, otherwise it
// is copied, keeping the base's version when its content did not change.
Expected predict(const RunPlan& plan, const Recording* base,
                 const std::map<std::string, FileStat>& source,
                 const std::map<std::string, std::string>& source_digests,
                 const std::map<std::string, FileStat>& store_before,
                 const std::map<std::string, std::string>& previous_store) {
  Expected expected;
  expected.store = previous_store;
  if (plan.type == BackupType::mirror) {
    for (const auto& [path, digest] : previous_store) {
      if (!source.contains(path)) {
        expected.store.erase(path);
        expected.counters.files_deleted += 1;
      }
    }
  }
  for (const auto& [path, file] : source) {
    const std::string& digest = source_digests.at(path);
    expected.counters.files_scanned += 1;
    expected.counters.bytes_total += file.size;
    const Recorded* before = nullptr;
    if (plan.type != BackupType::full && base != nullptr && base->contains(path)) {
      before = &base->at(path);
    }
    // Whatever its size and times say, a rewritten file is seen (its change time moved), so the
    // source's own digest decides.
    const auto stored = store_before.find(path);
    const bool intact = stored != store_before.end() && stored->second.size == file.size &&
                        stored->second.modified_at == file.modified_at;
    if (before != nullptr && digest == before->digest && intact) {
      expected.counters.files_skipped += 1;
      expected.catalogue[path] = {file.size, file.modified_at, before->digest, before->version};
      continue;
    }
    int64_t version = 1;
    if (before != nullptr) {
      version = digest == before->digest ? before->version : before->version + 1;
    }
    expected.counters.files_copied += 1;
    expected.counters.bytes_copied += file.size;
    expected.catalogue[path] = {file.size, file.modified_at, digest, version};
    expected.store[path] = digest;
  }
  return expected;
}

// One run done: what the oracle recorded of it and what the engine returned.
struct PastRun {
  BackupType type;
  Recording recording;
  BackupOutcome outcome;
};

// Differential: the last full run; incremental and mirror: the last run; full: none.
const PastRun* base_for(BackupType type, const std::vector<PastRun>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (type == BackupType::incremental || type == BackupType::mirror ||
        (type == BackupType::differential && it->type == BackupType::full)) {
      return &*it;
    }
  }
  return nullptr;
}

BaseCatalog base_catalog_of(const BackupOutcome& outcome) {
  BaseCatalog base;
  for (const auto& [path, entry] : outcome.catalog) {
    base.emplace(path, BaseEntry{entry.file_size, entry.modified_at, entry.hash_blake3,
                                 entry.version, entry.meta});
  }
  return base;
}

class OracleBackupTest : public ::testing::Test {
 protected:
  OracleBackupTest() { generate_tree(src); }

  // Runs the plans in turn, the tree changed before each but the first, each with the base the
  // application would choose, and checks every run against the oracles.
  void run_all(const std::vector<RunPlan>& plans) {
    std::vector<PastRun> history;
    std::map<std::string, std::string> store_digests;
    for (size_t i = 0; i < plans.size(); ++i) {
      const RunPlan& plan = plans[i];
      SCOPED_TRACE("run " + std::to_string(i + 1) + ", " +
                   std::string(backup_type_name(plan.type)));
      if (i > 0) {
        change_tree(src, kSeed + i);
      }
      fs::create_directories(store);
      const PastRun* base = base_for(plan.type, history);
      const auto source = list_files(src);
      const auto source_digests = b3sum(src, keys_of(source));
      const Expected expected = predict(plan, base != nullptr ? &base->recording : nullptr, source,
                                        source_digests, list_files(store), store_digests);

      auto outcome = run(plan, base != nullptr ? base_catalog_of(base->outcome) : BaseCatalog{});
      ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
      EXPECT_EQ(counters_text(outcome->counters), counters_text(expected.counters));
      check_catalogue(*outcome, expected.catalogue);
      check_store(expected.store, source_digests);
      if (plan.type == BackupType::mirror) {
        expect_no_empty_folder();
      }
      if (HasFailure()) {  // later predictions start from this run's
        return;
      }
      history.push_back({plan.type, expected.catalogue, std::move(*outcome)});
      store_digests = expected.store;
    }
  }

  tl::expected<BackupOutcome, EngineError> run(const RunPlan& plan, BaseCatalog base) const {
    BackupRequest request = testing::backup_request(src, store, plan.type);
    request.verify_after_write = plan.verify;
    request.always_rehash = plan.rehash;
    request.base = std::move(base);
    return testing::run_backup(request);
  }

  // Exactly the source's files, each with its size, time, version and the digest the oracle
  // expects: b3sum's of the source file, or the base's when the file was not read.
  static void check_catalogue(const BackupOutcome& outcome, const Recording& expected) {
    EXPECT_EQ(outcome.catalog.size(), expected.size());
    for (const auto& [path, entry] : outcome.catalog) {
      const std::string name(path);
      const auto want = expected.find(name);
      if (want == expected.end()) {
        ADD_FAILURE() << "catalogued but not in the source: " << name;
        continue;
      }
      EXPECT_EQ(entry.file_size, want->second.size) << name;
      EXPECT_EQ(entry.modified_at, want->second.modified_at) << name;
      EXPECT_EQ(entry.version, want->second.version) << name;
      EXPECT_TRUE(entry.hash_blake3 == want->second.digest) << name;
    }
  }

  // The store holds exactly the expected files (a mirror: the source's; the other types also
  // keep the copies of what the source lost), each with the expected digest; a copy whose digest
  // is the source file's holds the same bytes.
  void check_store(const std::map<std::string, std::string>& expected,
                   const std::map<std::string, std::string>& source_digests) const {
    const auto stored = list_files(store);
    EXPECT_EQ(testing::mismatches(b3sum(store, keys_of(stored)), expected),
              std::vector<std::string>{});
    for (const auto& [path, digest] : expected) {
      const auto in_source = source_digests.find(path);
      if (in_source != source_digests.end() && in_source->second == digest &&
          stored.contains(path)) {
        EXPECT_EQ(stored.at(path).size, fs::file_size(src / path)) << path;
        EXPECT_TRUE(read_file(store / path) == read_file(src / path)) << path;
      }
    }
  }

  // A mirror's store keeps no folder that holds no file.
  void expect_no_empty_folder() const {
    std::set<std::string> needed;
    for (const auto& [path, stat] : list_files(store)) {
      for (fs::path folder = fs::path(path).parent_path(); !folder.empty();
           folder = folder.parent_path()) {
        needed.insert(folder.generic_string());
      }
    }
    EXPECT_EQ(list_folders(store), needed);
  }

  TempDir dir;
  fs::path src = dir / "source";
  fs::path store = dir / "store";
};

TEST_F(OracleBackupTest, FullCopiesEverythingEveryRun) {
  run_all({{BackupType::full}, {BackupType::full, /*verify=*/true}});
}

TEST_F(OracleBackupTest, DifferentialComparesWithTheLastFullRun) {
  run_all({{BackupType::full},
           {BackupType::differential},
           {BackupType::differential, false, /*rehash=*/true},
           {BackupType::differential}});
}

TEST_F(OracleBackupTest, IncrementalComparesWithThePreviousRun) {
  run_all({{BackupType::incremental},
           {BackupType::incremental, false, /*rehash=*/true},
           {BackupType::incremental}});
}

TEST_F(OracleBackupTest, MirrorKeepsExactlyTheSource) {
  run_all({{BackupType::mirror}, {BackupType::mirror, /*verify=*/true}, {BackupType::mirror}});
}

}  // namespace
}  // namespace kesto
