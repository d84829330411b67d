// A run cut off after it began copying (a full disk, the user's cancel) hands back what it put in
// place; the next run, given that as `placed`, copies only the rest, whatever its type, and its
// restore point gives the source back exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/backup.h"
#include "core/tests/engine_fixture.h"
#include "core/tests/history_model_support.h"
#include "core/tests/mounts_fixture.h"
#include "core/tests/request_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A run that meets no failure line, through env, handing back what it placed when cut off.
tl::expected<BackupOutcome, EngineError> run_cut(const BackupRequest& request,
                                                 const std::atomic<bool>& cancel, Env& env,
                                                 Catalog& placed) {
  RunProgress progress;
  FailureLog failures;
  auto outcome = backup_folder(request, cancel, progress, failures, env, &placed);
  EXPECT_EQ(failures.messages(), std::vector<std::string>{});
  return outcome;
}

// A run cut off by the user's cancel as its nth write into the store begins: what it placed.
tl::expected<BackupOutcome, EngineError> run_cancelled_at_write(const BackupRequest& request,
                                                                int nth, Catalog& placed) {
  testing::RecordingEnv env;
  std::atomic<bool> cancel{false};
  std::atomic<int> writes{0};
  env.on_write = [&](int fd, const void* buffer, size_t size) {
    if (++writes == nth) {
      cancel = true;
    }
    return env.Env::write(fd, buffer, size);
  };
  return run_cut(request, cancel, env, placed);
}

// The run's restore point, restored and compared with the source it was run on.
void expect_restores(const BackupOutcome& outcome, testing::SourceState source,
                     const fs::path& store, const fs::path& target) {
  testing::JobHistory job(BackupType::full, 1);
  job.add(1, outcome, std::move(source), store);
  testing::expect_every_point_restores(job, store, target);
}

TEST(InterruptedRun, AFirstBackupCutOffByAFullDiskIsCompletedWithoutCopyingAgain) {
  TempDir dir;
  auto disk = testing::LoopDisk::make(dir / "disk.img", dir / "disk");
  if (!disk) {
    GTEST_SKIP() << "no loop disk here (needs root and a loop device)";
  }
  // What else the disk holds leaves room for about half of the source.
  testing::write_file(dir / "disk/autre.bin", testing::random_bytes(7 << 20, 99));
  const fs::path src = dir / "src";
  for (int i = 0; i < 10; ++i) {
    testing::write_file(src / ("photos/p" + std::to_string(i) + ".jpg"),
                        testing::random_bytes(1 << 20, i));
  }
  const fs::path store = dir / "disk/Kesto";
  const BackupRequest first = testing::backup_request(src, store, BackupType::full);
  const std::atomic<bool> no_cancel{false};
  Catalog placed;
  const auto cut = run_cut(first, no_cancel, system_env(), placed);
  ASSERT_FALSE(cut.has_value()) << "the disk did not fill up";
  EXPECT_EQ(to_error_record(cut.error()).message,
            "Le disque de destination est plein : la sauvegarde n'a pas pu se terminer.");
  EXPECT_GT(placed.size(), 0u);
  EXPECT_LT(placed.size(), 10u);
  EXPECT_EQ(testing::damaged_copies(store, placed), std::vector<std::string>{});

  fs::remove(dir / "disk/autre.bin");
  BackupRequest again = first;
  again.placed = testing::as_base(placed);
  testing::SourceState source = testing::read_state(src);
  const auto outcome = testing::run_backup(again);
  ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
  EXPECT_EQ(outcome->counters.files_skipped, placed.size());
  EXPECT_EQ(outcome->counters.files_copied, 10 - placed.size());
  expect_restores(*outcome, std::move(source), store, dir / "restored");
}

// An incremental job: its first run stores everything, the user changes most files, and the next
// run is cancelled at its fifth copy. With verification, the copies still waiting for their
// read-back are not in place, and none of them is handed back.
TEST(InterruptedRun, ACancelledRunHandsBackOnlyWhatIsInPlace) {
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "with verification" : "without verification");
    testing::HistoryDisks disks;
    for (int i = 0; i < 16; ++i) {
      testing::write_file(disks.src / ("docs/d" + std::to_string(100 + i) + ".txt"),
                          testing::random_bytes(5000, i));
    }
    BackupRequest request =
        testing::backup_request(disks.src, disks.store, BackupType::incremental);
    request.verify_after_write = verify;
    request.keep_versions = true;
    const auto stored = testing::run_backup(request);
    ASSERT_TRUE(stored.has_value()) << technical_text(stored.error());
    for (int i = 0; i < 16; i += 3) {
      testing::write_file(disks.src / ("docs/d" + std::to_string(100 + i) + ".txt"),
                          testing::random_bytes(6000, 50 + i));
    }
    const size_t changed = 6;
    request.base = testing::base_of(*stored);
    request.base_is_newest = true;

    Catalog placed;
    const auto cut = run_cancelled_at_write(request, 5, placed);
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().is<EngineError::Cancelled>()) << technical_text(cut.error());
    size_t placed_copies = 0;
    for (const auto& [path, entry] : placed) {
      placed_copies += request.base.at(path).hash_blake3 != entry.hash_blake3 ? 1 : 0;
    }
    EXPECT_EQ(placed_copies, verify ? 0u : 4u);
    EXPECT_EQ(testing::damaged_copies(disks.store, placed), std::vector<std::string>{});

    request.placed = testing::as_base(placed);
    testing::SourceState source = testing::read_state(disks.src);
    const auto outcome = testing::run_backup(request);
    ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
    EXPECT_EQ(outcome->counters.files_copied, changed - placed_copies);
    expect_restores(*outcome, std::move(source), disks.store, disks.target);
  }
}

// A mirror run cut off after storing new files: one of them leaves the source before the next
// run, which deletes its stored copy as the job's own rather than leaving it as a stranger's.
TEST(InterruptedRun, AMirrorDeletesWhatACutRunPlacedAndTheSourceLost) {
  testing::HistoryDisks disks;
  for (int i = 0; i < 4; ++i) {
    testing::write_file(disks.src / ("a" + std::to_string(i)), testing::random_bytes(3000, i));
  }
  BackupRequest request = testing::backup_request(disks.src, disks.store, BackupType::mirror);
  const auto stored = testing::run_backup(request);
  ASSERT_TRUE(stored.has_value()) << technical_text(stored.error());
  for (int i = 0; i < 6; ++i) {
    testing::write_file(disks.src / ("nouveau/n" + std::to_string(i)),
                        testing::random_bytes(3000, 10 + i));
  }
  request.base = testing::base_of(*stored);
  request.base_is_newest = true;
  Catalog placed;
  ASSERT_FALSE(run_cancelled_at_write(request, 4, placed).has_value());
  std::vector<std::string> placed_new;
  for (const auto& [path, entry] : placed) {
    if (path.starts_with("nouveau/")) {
      placed_new.push_back(path);
    }
  }
  ASSERT_EQ(placed_new.size(), 3u);
  fs::remove(disks.src / placed_new.front());

  request.placed = testing::as_base(placed);
  const auto outcome = testing::run_backup(request);
  ASSERT_TRUE(outcome.has_value()) << technical_text(outcome.error());
  EXPECT_EQ(outcome->counters.files_deleted, 1u);
  EXPECT_EQ(outcome->files_left, 0u);
  EXPECT_FALSE(fs::exists(disks.store / placed_new.front()));
  EXPECT_EQ(outcome->counters.files_copied, 3u);
}

}  // namespace
}  // namespace kesto
