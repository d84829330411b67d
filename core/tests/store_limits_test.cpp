// What a store's file system cannot hold or keep: FAT takes no file of 4 GiB or more, and the
// disks made for Windows keep a file's time more coarsely than the source's (FAT to two seconds,
// exfat-fuse to the second, NTFS to 100 ns). A file too large is refused before anything is
// written; a copy whose time the store keeps coarsely is still the current one at the next run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/backup.h"
#include "core/beneath_internal.h"
#include "core/tests/engine_fixture.h"
#include "core/tests/mounts_fixture.h"
#include "core/tests/request_fixture.h"
#include "core/volume.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using testing::ForeignDisk;
using testing::ForeignFileSystem;
using testing::TempDir;

// A disk of one of the kinds a store may be on, mounted at a folder of dir: an ext4 loop disk or
// a disk made for Windows through its FUSE driver. Nothing, with why, when this machine has none.
struct StoreDisk {
  std::optional<testing::LoopDisk> loop;
  std::optional<ForeignDisk> foreign;
};

tl::expected<StoreDisk, std::string> make_disk(std::optional<ForeignFileSystem> kind,
                                               const TempDir& dir) {
  StoreDisk disk;
  if (!kind) {
    auto loop = testing::LoopDisk::make(dir / "disk.img", dir / "disk");
    if (!loop) {
      return tl::unexpected(std::string("no ext4 loop disk"));
    }
    disk.loop.emplace(std::move(*loop));
    return disk;
  }
  auto foreign = ForeignDisk::make(*kind, dir / "disk.img", dir / "disk");
  if (!foreign) {
    return tl::unexpected(foreign.error());
  }
  disk.foreign.emplace(std::move(*foreign));
  return disk;
}

// Times with a fraction of a second, odd and even seconds, the last nanosecond of a second.
void make_source(const fs::path& src) {
  const Instant from = Instant{std::chrono::sys_days{std::chrono::year{2024} / 3 / 9}};
  const nanoseconds offsets[] = {nanoseconds{0},
                                 std::chrono::seconds{1},
                                 nanoseconds{123'456'789},
                                 nanoseconds{1'999'999'999},
                                 nanoseconds{7'000'000'001},
                                 nanoseconds{10'500'000'000}};
  for (size_t i = 0; i < std::size(offsets); ++i) {
    const fs::path file = src / (i % 2 == 0 ? "notes" : "compta") / ("f" + std::to_string(i));
    testing::write_file(file, testing::random_bytes(1000 + i * 300, static_cast<uint32_t>(i)));
    testing::set_mtime(file, from + offsets[i]);
  }
}

TEST(StoreFileSystems, TellTheirLimitsAndANoChangeRunCopiesNothing) {
  const struct {
    const char* name;
    std::optional<ForeignFileSystem> kind;  // nothing: ext4
    std::optional<uint64_t> largest_file;
    nanoseconds granularity;
  } cases[] = {
      {"ext4", std::nullopt, std::nullopt, nanoseconds{0}},
      {"FAT (fusefat)", ForeignFileSystem::fat, (uint64_t{1} << 32) - 1, std::chrono::seconds{2}},
      {"exFAT (exfat-fuse)", ForeignFileSystem::exfat, std::nullopt, std::chrono::seconds{1}},
      {"NTFS (ntfs-3g)", ForeignFileSystem::ntfs, std::nullopt, nanoseconds{100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto disk = make_disk(c.kind, dir);
    if (!disk) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << disk.error() << "\n";
      continue;
    }
    const fs::path store = dir / "disk/Kesto";
    fs::create_directories(store);
    EXPECT_EQ(name_rules(store).largest_file, c.largest_file);
    auto root = internal::RootFolder::open(store);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->time_granularity(), c.granularity);

    make_source(dir / "src");
    const BackupRequest first =
        testing::backup_request(dir / "src", store, BackupType::incremental);
    const auto stored = testing::run_backup(first);
    ASSERT_TRUE(stored.has_value()) << technical_text(stored.error());
    BackupRequest second = first;
    second.base = testing::base_of(*stored);
    second.base_is_newest = true;
    const auto unchanged = testing::run_backup(second);
    ASSERT_TRUE(unchanged.has_value()) << technical_text(unchanged.error());
    EXPECT_EQ(unchanged->counters.files_copied, 0u);
    EXPECT_EQ(unchanged->counters.files_skipped, stored->catalog.size());
  }
}

TEST(StoreFileSystems, AFileTooLargeForFatIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  auto disk = ForeignDisk::make(ForeignFileSystem::fat, dir / "disk.img", dir / "disk");
  if (!disk) {
    GTEST_SKIP() << "no FAT disk here: " << disk.error();
  }
  const fs::path src = dir / "src";
  testing::write_file(src / "lettre.txt", "Bonjour");
  testing::write_file(src / "videos/court.mp4", testing::random_bytes(300000, 5));
  testing::write_file(src / "videos/vide.txt", "");
  // Five GiB, without the disk space: a file of holes.
  fs::create_directories(src / "videos");
  ASSERT_TRUE(testing::quietly("truncate -s 5G '" + (src / "videos/film.mkv").string() + "'"));
  const fs::path store = dir / "disk/Kesto";

  testing::RecordingEnv env;
  std::atomic<bool> big_opened{false};
  env.on_open = [&](const fs::path& path) {
    if (path.filename() == "film.mkv") {
      big_opened = true;
    }
  };
  const std::atomic<bool> no_cancel{false};
  RunProgress progress;
  FailureLog failures;
  const auto outcome = backup_folder(testing::backup_request(src, store, BackupType::full),
                                     no_cancel, progress, failures, env);
  ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
  EXPECT_EQ(
      failures.messages(),
      std::vector<std::string>{"Fichier non sauvegardé : " + (src / "videos/film.mkv").string() +
                               " (trop volumineux pour un disque FAT32 (4 Go au plus))"});
  EXPECT_EQ(outcome->counters.files_copied, 3u);
  EXPECT_FALSE(outcome->catalog.contains("videos/film.mkv"));
  EXPECT_FALSE(big_opened.load());
  EXPECT_EQ(
      testing::list_tree(store),
      (std::vector<std::string>{"lettre.txt", "videos/", "videos/court.mp4", "videos/vide.txt"}));
}

}  // namespace
}  // namespace kesto
