// Runs of every backup type through run_backup, checked against oracles that share nothing with
// the back end: the catalogue rows are read from the database file with a connection of their
// own, digests come from b3sum run as a process of its own, and the store is compared with the
// source byte for byte.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/runs/tests/backup_fixture.h"
#include "core/tests/oracle_support.h"
#include "core/versions.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::BackupFixture;
using testing::put_file;
using testing::random_content;
using testing::random_time;
using testing::read_file;

constexpr uint64_t kSeed = 0x6f7261636c65;
constexpr uint64_t kEdgeSizes[] = {0,      1,      65535,  65536,          65537,
                                   262143, 262144, 262145, 1024 * 1024 + 1};
constexpr const char* kFolders[] = {"",
                                    "Documents",
                                    "Documents/Reçus 2024",
                                    "Documents/Reçus 2024/Été à Nice",
                                    "Photos de famille",
                                    "Photos de famille/Noël",
                                    "Musique/Années 80/Crème"};

const Instant kGeneratedFrom = Instant{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}};
const Instant kChangedFrom = Instant{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}};

// Folders three levels deep and one empty, 80 files with the sizes that matter to the copy and
// digest loops and a spread of small ones, names with blanks and accents.
void generate_tree(const fs::path& root) {
  std::mt19937_64 rng(kSeed);
  for (size_t i = 0; i < 80; ++i) {
    const uint64_t size = i < std::size(kEdgeSizes) ? kEdgeSizes[i] : rng() % 9000;
    const fs::path folder = root / kFolders[rng() % std::size(kFolders)];
    put_file(folder / ("fichier n° " + std::to_string(i) + ".bin"), random_content(rng, size),
             random_time(rng, kGeneratedFrom));
  }
  fs::create_directories(root / "Vide" / "toujours vide");
}

// A file: its size, and its digest as 64 lower-case hexadecimal characters.
using Listing = std::map<std::string, std::pair<uint64_t, std::string>>;

// The user's files below root: a store's version area is the application's own.
Listing digests_of(const fs::path& root) {
  auto files = testing::list_files(root);
  std::erase_if(files, [](const auto& file) { return in_version_area(file.first); });
  const auto digests = testing::b3sum(root, testing::keys_of(files));
  Listing out;
  for (const auto& [path, stat] : files) {
    out[path] = {stat.size, digests.at(path)};
  }
  return out;
}

std::string hex_of(const void* bytes, int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto* p = static_cast<const unsigned char*>(bytes); size-- > 0; ++p) {
    out += kHex[*p >> 4];
    out += kHex[*p & 15];
  }
  return out;
}

// The catalogue rows of one run, read from the database file with a connection of their own.
// A digest stored as bytes is read as its hexadecimal text.
Listing catalogue_rows(const fs::path& database, int64_t run_id) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  sqlite3_stmt* raw_statement = nullptr;
  if (opened != SQLITE_OK ||
      sqlite3_prepare_v2(db.get(),
                         "SELECT file_path, file_size, hash_blake3 FROM file_catalog "
                         "WHERE run_id = ?",
                         -1, &raw_statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("cannot read the catalogue: ") + sqlite3_errmsg(raw));
  }
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw_statement,
                                                                             sqlite3_finalize);
  sqlite3_bind_int64(statement.get(), 1, run_id);
  Listing rows;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const std::string path(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
    const auto size = static_cast<uint64_t>(sqlite3_column_int64(statement.get(), 1));
    std::string digest;
    if (sqlite3_column_type(statement.get(), 2) == SQLITE_BLOB) {
      digest =
          hex_of(sqlite3_column_blob(statement.get(), 2), sqlite3_column_bytes(statement.get(), 2));
    } else if (const unsigned char* text = sqlite3_column_text(statement.get(), 2)) {
      digest = reinterpret_cast<const char*>(text);
    }
    EXPECT_TRUE(rows.emplace(path, std::pair{size, digest}).second) << "catalogued twice: " << path;
  }
  if (step != SQLITE_DONE) {
    throw std::runtime_error(std::string("cannot read the catalogue: ") + sqlite3_errmsg(raw));
  }
  return rows;
}

// Content rewritten with a new time, time changed alone, grown, shrunk, deleted, added (also in
// a new folder), and a folder renamed.
void change_tree(const fs::path& root) {
  std::mt19937_64 rng(kSeed + 1);
  const std::vector<std::string> files = testing::shuffled_non_empty_files(root, rng);
  auto next = files.begin();
  const auto take = [&](size_t count, auto change) {
    for (size_t i = 0; i < count; ++i, ++next) {
      const fs::path path = root / *next;
      change(path, fs::file_size(path));
    }
  };
  take(3, [&](const fs::path& path, uint64_t size) {
    put_file(path, random_content(rng, size), random_time(rng, kChangedFrom));
  });
  take(2, [&](const fs::path& path, uint64_t) {
    testing::set_mtime(path, random_time(rng, kChangedFrom));
  });
  take(2, [&](const fs::path& path, uint64_t) {
    put_file(path, read_file(path) + random_content(rng, 1 + rng() % 70000),
             random_time(rng, kChangedFrom));
  });
  take(2, [&](const fs::path& path, uint64_t size) {
    put_file(path, read_file(path).substr(0, rng() % size), random_time(rng, kChangedFrom));
  });
  take(3, [&](const fs::path& path, uint64_t) { fs::remove(path); });
  put_file(root / "Nouveautés" / "réunion du lundi.txt", random_content(rng, 65536),
           random_time(rng, kChangedFrom));
  put_file(root / "Documents" / "vide.txt", "", random_time(rng, kChangedFrom));
  fs::rename(root / "Photos de famille", root / "Photos de famille (renommé)");
}

struct TypeCase {
  const char* type;
  bool keeps_lost_files;  // the store keeps the copies of files the source lost
  bool compares_with_last_run;
};

// What run_backup must have done: the catalogue is the source with b3sum's digests, the store
// holds the source byte for byte (and, but for a mirror, what the source lost since), and the
// counters tell the files whose size or time moved from those that did not.
class TwoRuns {
 public:
  TwoRuns(const TypeCase& type, AppSettings settings) : c_(type), f_(std::move(settings)) {
    generate_tree(f_.source);
    job_ = f_.create_job(std::string("Oracle ") + c_.type, c_.type);
  }

  void run_and_check() {
    const auto source_files = testing::list_files(f_.source);
    const Listing source = digests_of(f_.source);
    const Json view = f_.app.answer("run_backup", {{"jobId", job_}});
    ASSERT_EQ(view["status"], "success") << view.dump();
    EXPECT_EQ(testing::mismatches(catalogue_rows(f_.app.database_file(), view["id"].get<int64_t>()),
                                  source),
              std::vector<std::string>{});

    Listing expected_store = source;
    uint64_t lost = 0;
    for (const auto& [path, file] : store_before_) {
      if (!source.contains(path)) {
        lost += 1;
        if (c_.keeps_lost_files) {
          expected_store.emplace(path, file);
        }
      }
    }
    EXPECT_EQ(testing::mismatches(digests_of(f_.destination), expected_store),
              std::vector<std::string>{});
    for (const auto& [path, file] : source) {
      EXPECT_TRUE(read_file(f_.destination / path) == read_file(f_.source / path)) << path;
    }

    uint64_t copied = 0;
    for (const auto& [path, stat] : source_files) {
      const auto before = source_before_.find(path);
      copied += !c_.compares_with_last_run || before == source_before_.end() ||
                before->second.size != stat.size || before->second.modified_at != stat.modified_at;
    }
    const Json& summary = view["summary"];
    EXPECT_EQ(summary["files_scanned"], source.size());
    EXPECT_EQ(summary["files_copied"], copied);
    EXPECT_EQ(summary["files_skipped"], source.size() - copied);
    EXPECT_EQ(summary["files_deleted"], c_.keeps_lost_files ? 0 : lost);
    store_before_ = std::move(expected_store);
    source_before_ = source_files;
  }

  void change() { change_tree(f_.source); }

 private:
  TypeCase c_;
  BackupFixture f_;
  int64_t job_ = 0;
  Listing store_before_;
  std::map<std::string, testing::FileStat> source_before_;
};

TEST(OracleRuns, EveryTypeStoresTheSourceAndCataloguesItsDigests) {
  // A differential job without a full run of its own compares with its first restore point.
  const TypeCase cases[] = {{"full", true, false},
                            {"differential", true, true},
                            {"incremental", true, true},
                            {"mirror", false, true}};
  AppSettings checking;
  checking.verify_after_write = true;
  checking.always_rehash = true;
  for (const AppSettings& settings : {AppSettings{}, checking}) {
    SCOPED_TRACE(settings.verify_after_write ? "verify and rehash" : "default settings");
    for (const TypeCase& c : cases) {
      SCOPED_TRACE(c.type);
      TwoRuns runs(c, settings);
      runs.run_and_check();
      runs.change();
      runs.run_and_check();
    }
  }
}

}  // namespace
}  // namespace kesto
