// A store on a disk formatted for Windows (FAT, exFAT, NTFS), mounted through its FUSE driver,
// keeps no permission bits of its own, nor the source's times (NTFS keeps them to 100 ns; through
// fusefat and exfat-fuse a stored copy carries the time it was written) and, on FAT and exFAT, has
// no hard links, so a run moves the contents it replaces into the version area. Every restore point
// must still give its source back onto the ordinary disk as its run found it: bytes, permission
// bits and time to the nanosecond, all taken from the catalogue.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/backup.h"
#include "core/tests/engine_fixture.h"
#include "core/tests/history_model_support.h"
#include "core/tests/mounts_fixture.h"
#include "core/tests/oracle_support.h"
#include "core/versions.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::ForeignDisk;
using testing::ForeignFileSystem;
using testing::JobHistory;
using testing::kChangedFrom;
using testing::kCreatedFrom;
using testing::put_file;
using testing::random_content;
using testing::random_time;
using testing::read_state;
using testing::run_backup;
using testing::TempDir;

void put(const fs::path& path, const std::string& content, Instant modified_at, mode_t mode) {
  put_file(path, content, modified_at);
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// Each file with its own mode and a time with a fraction of a second: one file of more than 1 MiB
// (copied in chunks by the run's thread), an empty one, one whose time is the last nanosecond of
// an odd second (FAT keeps even seconds), and one content at two paths. The names are ASCII:
// fusefat refuses any other.
void make_source(const fs::path& src, std::mt19937_64& rng) {
  const std::string letter = random_content(rng, 3000);
  put(src / "lettre.txt", letter, random_time(rng, kCreatedFrom), 0600);
  put(src / "notes/doublon de lettre.txt", letter, random_time(rng, kCreatedFrom), 0640);
  put(src / "compta/budget 2024.ods", random_content(rng, 20000), random_time(rng, kCreatedFrom),
      0640);
  put(src / "outils/sauvegarde.sh", random_content(rng, 700), random_time(rng, kCreatedFrom), 0755);
  put(src / "photos/plage.jpg", random_content(rng, 2'500'000), random_time(rng, kCreatedFrom),
      0444);
  put(src / "notes/vide.txt", "", random_time(rng, kCreatedFrom), 0600);
  put(src / "notes/inchange.txt", random_content(rng, 900),
      kCreatedFrom + std::chrono::seconds(4001) + std::chrono::nanoseconds(999'999'999), 0444);
}

// Every kind of change a run must tell apart, each on its own file.
void change_source(const fs::path& src, std::mt19937_64& rng) {
  // New bytes and time; the same old content stays at another path.
  put_file(src / "lettre.txt", random_content(rng, 4100), random_time(rng, kChangedFrom));
  // Same size, the old time put back: only the change time tells.
  const fs::path budget = src / "compta/budget 2024.ods";
  put_file(budget, random_content(rng, 20000), testing::mtime_of(budget));
  // Bits alone.
  fs::permissions(src / "outils/sauvegarde.sh", static_cast<fs::perms>(0750),
                  fs::perm_options::replace);
  // A read-only file rewritten in the middle.
  std::string photo = testing::read_file(src / "photos/plage.jpg");
  photo.replace(1'200'000, 5000, random_content(rng, 5000));
  put_file(src / "photos/plage.jpg", photo, random_time(rng, kChangedFrom));
  // Touched: a new time on the same bytes.
  testing::set_mtime(src / "notes/inchange.txt", random_time(rng, kChangedFrom));
  fs::remove(src / "notes/vide.txt");
  put(src / "nouveau.txt", random_content(rng, 1500), random_time(rng, kChangedFrom), 0640);
}

// The letter's first content comes back with its first time; the budget changes again.
void change_back(const fs::path& src, const testing::RestorePoint& first, std::mt19937_64& rng) {
  const testing::SourceFile& letter = first.source.at("lettre.txt");
  put_file(src / "lettre.txt", letter.content, letter.modified_at);
  put_file(src / "compta/budget 2024.ods", random_content(rng, 18000),
           random_time(rng, kChangedFrom));
}

// The contents that an older point lists and the newest no longer lists at the same path: the
// store's paths hold the newest point's, so these can only be in the version area.
std::vector<std::string> replaced_contents_not_held(const JobHistory& job, const fs::path& store) {
  std::set<std::string> held;
  for (const HeldVersion& version : held_versions(store)) {
    held.insert(version.digest.hex());
  }
  const testing::RestorePoint& newest = job.points().back();
  std::vector<std::string> out;
  for (const testing::RestorePoint& point : job.points()) {
    for (const CatalogEntry& entry : point.entries) {
      const BaseEntry* now = newest.catalog.find(entry.file_path);
      if (now != nullptr && now->hash_blake3 != entry.hash_blake3 &&
          !held.contains(entry.hash_blake3.hex())) {
        out.push_back(entry.file_path + " of round " + std::to_string(point.round));
      }
    }
  }
  return out;
}

struct ForeignCase {
  ForeignFileSystem file_system;
  BackupType type;

  std::string name() const {
    return std::string(testing::foreign_name(file_system)) + "_" +
           std::string(backup_type_name(type));
  }
};

void PrintTo(const ForeignCase& c, std::ostream* out) {
  *out << c.name();
}

class ForeignStore : public ::testing::TestWithParam<ForeignCase> {};

std::string since(std::chrono::steady_clock::time_point start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count()) +
         " ms";
}

TEST_P(ForeignStore, EveryPointGivesBackBytesBitsAndTimes) {
  const ForeignCase c = GetParam();
  TempDir dir;
  auto disk = ForeignDisk::make(c.file_system, dir / "disk.img", dir / "disk");
  if (!disk) {
    GTEST_SKIP() << "no " << testing::foreign_name(c.file_system) << " disk here: " << disk.error();
  }
  const fs::path src = dir / "source";
  const fs::path store = dir / "disk/Kesto/portable";
  const fs::path target = dir / "restored";
  std::mt19937_64 rng(0x4b51);
  make_source(src, rng);
  JobHistory job(c.type, 30);
  std::string timings;
  const auto started = std::chrono::steady_clock::now();
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 2) {
      change_source(src, rng);
    } else if (round == 3) {
      change_back(src, job.points().front(), rng);
    }
    testing::SourceState source = read_state(src);
    const auto run_started = std::chrono::steady_clock::now();
    auto outcome = run_backup(job.request(src, store));
    timings += " run " + std::to_string(round) + " " + since(run_started) + ",";
    ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
    job.add(round, *outcome, std::move(source), store);
    EXPECT_EQ(replaced_contents_not_held(job, store), std::vector<std::string>{});
    const auto restore_started = std::chrono::steady_clock::now();
    testing::expect_every_point_restores(job, store, target);
    timings += " its points verified and restored " + since(restore_started) + ";";
    if (HasFailure()) {
      return;
    }
  }
  EXPECT_FALSE(held_versions(store).empty()) << "no run replaced anything the test could check";
  // The stored copies keep their source's times on these disks too: a run with nothing changed
  // copies nothing (but a full one, which copies everything by its nature).
  if (c.type != BackupType::full) {
    auto unchanged = run_backup(job.request(src, store));
    ASSERT_TRUE(unchanged.has_value()) << technical_text(unchanged.error());
    EXPECT_EQ(unchanged->counters.files_copied, 0u);
  }
  std::cout << "[          ]" << timings << " in all " << since(started) << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    ForeignDisks, ForeignStore,
    ::testing::Values(ForeignCase{ForeignFileSystem::fat, BackupType::full},
                      ForeignCase{ForeignFileSystem::fat, BackupType::incremental},
                      ForeignCase{ForeignFileSystem::exfat, BackupType::full},
                      ForeignCase{ForeignFileSystem::exfat, BackupType::incremental},
                      ForeignCase{ForeignFileSystem::ntfs, BackupType::full},
                      ForeignCase{ForeignFileSystem::ntfs, BackupType::incremental}),
    [](const auto& param_info) { return param_info.param.name(); });

}  // namespace
}  // namespace kesto
