// A disk or share that goes away in the middle of a run: its FUSE driver is killed (as when the
// user pulls a disk served by exfat-fuse or ntfs-3g, or an sshfs connection drops) while the run
// reads from it or writes to it. The run must end failed, saying which disk left, with what it
// placed before intact and handed back, so that the next run, once the disk is back, copies only
// the rest.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "core/backup.h"
#include "core/beneath_internal.h"
#include "core/tests/engine_fixture.h"
#include "core/tests/history_model_support.h"
#include "core/tests/mounts_fixture.h"
#include "core/tests/request_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::ForeignDisk;
using testing::ForeignFileSystem;
using testing::TempDir;

constexpr int kFiles = 40;
// The file whose reading or writing meets the dead driver: those before it are in place.
constexpr int kKilledAt = 12;

// kFiles files of a few tens of KiB in two folders, with names every one of these disks takes.
void make_source(const fs::path& src) {
  for (int i = 0; i < kFiles; ++i) {
    const std::string folder = i < kFiles / 2 ? "lettres" : "photos";
    testing::write_file(src / folder / ("f" + std::to_string(100 + i) + ".txt"),
                        testing::random_bytes(30000 + static_cast<size_t>(i), i));
  }
}

struct VanishingCase {
  ForeignFileSystem file_system;
  bool source_vanishes;  // else the destination

  std::string name() const {
    return std::string(testing::foreign_name(file_system)) +
           (source_vanishes ? "_source" : "_destination");
  }
};

void PrintTo(const VanishingCase& c, std::ostream* out) {
  *out << c.name();
}

class VanishingDisk : public ::testing::TestWithParam<VanishingCase> {};

TEST_P(VanishingDisk, TheRunFailsNamingTheDiskAndTheNextCopiesOnlyTheRest) {
  const VanishingCase c = GetParam();
  TempDir dir;
  auto disk = ForeignDisk::make(c.file_system, dir / "disk.img", dir / "disk");
  if (!disk) {
    GTEST_SKIP() << "no " << testing::foreign_name(c.file_system) << " disk here: " << disk.error();
  }
  const fs::path src = c.source_vanishes ? dir / "disk/documents" : dir / "src";
  const fs::path store = c.source_vanishes ? dir / "store" : dir / "disk/Kesto";
  make_source(src);

  // The driver dies when the run opens the kKilledAt-th source file, or writes the kKilledAt-th
  // copy (each of these small copies is one write).
  testing::RecordingEnv env;
  std::atomic<int> counted{0};
  if (c.source_vanishes) {
    env.on_open = [&](const fs::path& path) {
      if (path.string().starts_with(src.string()) && ++counted == kKilledAt) {
        disk->kill_driver();
      }
    };
  } else {
    env.on_write = [&](int fd, const void* buffer, size_t size) {
      if (++counted == kKilledAt) {
        disk->kill_driver();
      }
      return env.Env::write(fd, buffer, size);
    };
  }
  const std::atomic<bool> no_cancel{false};
  RunProgress progress;
  FailureLog failures;
  Catalog placed;
  const auto cut = backup_folder(testing::backup_request(src, store, BackupType::full), no_cancel,
                                 progress, failures, env, &placed);
  ASSERT_FALSE(cut.has_value()) << "the run succeeded with " << cut->counters.files_copied
                                << " copies and " << failures.total() << " failure lines";
  const auto* io = cut.error().get_if<EngineError::Io>();
  ASSERT_NE(io, nullptr) << technical_text(cut.error());
  EXPECT_EQ(io->side,
            c.source_vanishes ? EngineError::Io::Side::source : EngineError::Io::Side::destination);
  EXPECT_EQ(io->error.value(), ENOTCONN) << technical_text(cut.error());
  EXPECT_EQ(to_error_record(cut.error()).message,
            c.source_vanishes
                ? "Le disque ou le partage réseau à sauvegarder a été déconnecté pendant la "
                  "sauvegarde."
                : "Le disque de destination a été déconnecté pendant la sauvegarde.");
  EXPECT_EQ(failures.messages(), std::vector<std::string>{});
  EXPECT_EQ(placed.size(), static_cast<size_t>(kKilledAt - 1));

  // The disk comes back: what the cut run handed back is in place, and the next run (full, as
  // the job's first is) copies only the rest.
  auto plugged = disk->plug_again();
  ASSERT_TRUE(plugged.has_value()) << plugged.error();
  EXPECT_EQ(testing::damaged_copies(store, placed), std::vector<std::string>{});
  BackupRequest again = testing::backup_request(src, store, BackupType::full);
  again.placed = testing::as_base(placed);
  testing::SourceState source = testing::read_state(src);
  const auto outcome = testing::run_backup(again);
  ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
  EXPECT_EQ(outcome->counters.files_skipped, placed.size());
  EXPECT_EQ(outcome->counters.files_copied, kFiles - placed.size());
  testing::JobHistory job(BackupType::full, 1);
  job.add(1, *outcome, std::move(source), store);
  testing::expect_every_point_restores(job, store, dir / "restored");
}

INSTANTIATE_TEST_SUITE_P(KilledDrivers, VanishingDisk,
                         ::testing::Values(VanishingCase{ForeignFileSystem::fat, false},
                                           VanishingCase{ForeignFileSystem::exfat, false},
                                           VanishingCase{ForeignFileSystem::ntfs, false},
                                           VanishingCase{ForeignFileSystem::fat, true},
                                           VanishingCase{ForeignFileSystem::exfat, true},
                                           VanishingCase{ForeignFileSystem::ntfs, true}),
                         [](const auto& param_info) { return param_info.param.name(); });

// A network share (sshfs to an sshd on the loopback) whose connection dies in the middle of a run:
// the run fails saying so, and what it placed before is handed back intact.
TEST(VanishingShare, TheRunFailsAndWhatItPlacedStays) {
  TempDir dir;
  auto share = testing::SshShare::make(dir / "ssh", dir / "exported", dir / "share");
  if (!share) {
    GTEST_SKIP() << "no sshfs share here: " << share.error();
  }
  make_source(dir / "src");
  testing::RecordingEnv env;
  std::atomic<int> writes{0};
  env.on_write = [&](int fd, const void* buffer, size_t size) {
    if (++writes == kKilledAt) {
      share->kill_driver();
    }
    return env.Env::write(fd, buffer, size);
  };
  const std::atomic<bool> no_cancel{false};
  RunProgress progress;
  FailureLog failures;
  Catalog placed;
  const auto cut =
      backup_folder(testing::backup_request(dir / "src", dir / "share/Kesto", BackupType::full),
                    no_cancel, progress, failures, env, &placed);
  ASSERT_FALSE(cut.has_value()) << "the run succeeded with " << cut->counters.files_copied
                                << " copies and " << failures.total() << " failure lines";
  const auto* io = cut.error().get_if<EngineError::Io>();
  ASSERT_NE(io, nullptr) << technical_text(cut.error());
  EXPECT_EQ(io->error.value(), ENOTCONN) << technical_text(cut.error());
  EXPECT_EQ(to_error_record(cut.error()).message,
            "Le disque de destination a été déconnecté pendant la sauvegarde.");
  EXPECT_EQ(failures.messages(), std::vector<std::string>{});
  EXPECT_EQ(placed.size(), static_cast<size_t>(kKilledAt - 1));
  // The share's folder, read on this machine: what the run placed is there, whole.
  EXPECT_EQ(testing::damaged_copies(dir / "exported/Kesto", placed), std::vector<std::string>{});
}

// What tells an input/output error of a vanished disk from one of a failing file: the folder the
// run opened no longer answers, or its path leads elsewhere once the disk was unmounted (the
// desktop unmounts a pulled disk lazily, and its file system answers what it still has cached).
TEST(MediumWatch, TellsADeadDriverAndAnUnmountedDisk) {
  TempDir dir;
  auto loop = testing::LoopDisk::make(dir / "ext4.img", dir / "ext4");
  auto fuse = ForeignDisk::make(ForeignFileSystem::fat, dir / "fat.img", dir / "fat");
  if (!loop || !fuse) {
    GTEST_SKIP() << "no loop disk or no FAT disk here"
                 << (fuse ? std::string() : ": " + fuse.error());
  }
  fs::create_directories(dir / "ext4/store");
  fs::create_directories(dir / "fat/store");
  const internal::MediumWatch on_ext4(dir / "ext4/store");
  const internal::MediumWatch on_fat(dir / "fat/store");
  const internal::MediumWatch on_tmp(dir.path());
  EXPECT_EQ(on_ext4.gone(), std::nullopt);
  EXPECT_EQ(on_fat.gone(), std::nullopt);

  ASSERT_EQ(::umount2((dir / "ext4").c_str(), MNT_DETACH), 0);
  fuse->kill_driver();
  EXPECT_EQ(on_ext4.gone(), std::error_code(ENODEV, std::generic_category()));
  EXPECT_EQ(on_fat.gone(), std::error_code(ENOTCONN, std::generic_category()));
  EXPECT_EQ(on_tmp.gone(), std::nullopt);
}

}  // namespace
}  // namespace kesto
