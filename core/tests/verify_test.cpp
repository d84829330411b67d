/*
 * Checks how verify_entries sorts catalogue entries into intact, missing and corrupted, which
 * corrupted paths it reports, and how it reacts to a raised cancel flag. Each test builds a store
 * in its own temporary folder, pairs it with a list of RestoreEntry values and compares the counts
 * of the returned report. Entries made by stored() carry the digest of the copy as it lies in the
 * store at that moment, so any damage has to come after that call.
 */
#include "core/verify.h"

#include <gtest/gtest.h>

#include "core/store.h"
#include "core/tests/engine_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

RestoreEntry stored(const fs::path& store, const std::string& path, std::string_view content) {
  write_file(store / path, content);
  const std::atomic<bool> no{false};
  return {path, content.size(), *digest_file(store / path, no)};
}

TEST(VerifyEntries, EveryEntryLandsInExactlyOneCount) {
  TempDir dir;
  const fs::path store = dir / "store";
  std::vector<RestoreEntry> entries = {
      stored(store, "a/intact.txt", "fine"),
      stored(store, "b/corrupted.txt", "before"),
      stored(store, "c/deleted.txt", "gone"),
      stored(store, "d/now-a-folder", "x"),
      {"e/no-digest.txt", 3, ""},
      {"../outside.txt", 1, "00"},
      {"/etc/hostname", 1, "00"},
  };
  // "before" and "after!" are both six bytes long, so the size still agrees and the digest alone
  // can reveal the change.
  write_file(store / "b/corrupted.txt", "after!");
  fs::remove(store / "c/deleted.txt");
  fs::remove(store / "d/now-a-folder");
  fs::create_directory(store / "d/now-a-folder");
  write_file(store / "e/no-digest.txt", "abc");

  const std::atomic<bool> no{false};
  const VerificationReport report = verify_entries(store, 42, entries, no);
  EXPECT_EQ(report.run_id, 42);
  EXPECT_EQ(report.checked, 5u);
  EXPECT_EQ(report.intact, 2u);
  // The outcomes add up to the seven entries (2 + 4 + 1) while checked stays at 5, so two entries
  // count as missing without being checked.
  EXPECT_EQ(report.missing, 4u);
  EXPECT_EQ(report.corrupted, 1u);
  EXPECT_EQ(report.corrupted_samples, std::vector<std::string>{"b/corrupted.txt"});

  const VerificationReport empty = verify_entries(store, 7, {}, no);
  EXPECT_EQ(empty.run_id, 7);
  EXPECT_EQ(empty.checked + empty.intact + empty.missing + empty.corrupted, 0u);
}

TEST(VerifyEntries, KeepsTheFirstFiftyCorruptedPathsInCatalogueOrder) {
  TempDir dir;
  std::vector<RestoreEntry> entries;
  for (int i = 0; i < 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d", i);
    entries.push_back({name, 1, std::string(64, '0')});
    write_file(dir / name, "x");
  }
  const std::atomic<bool> no{false};
  const VerificationReport report = verify_entries(dir.path(), 1, entries, no);
  // The count goes on past the cap on samples: 60 are counted, 50 are listed.
  EXPECT_EQ(report.corrupted, 60u);
  ASSERT_EQ(report.corrupted_samples.size(), 50u);
  EXPECT_EQ(report.corrupted_samples.front(), "f00");
  EXPECT_EQ(report.corrupted_samples.back(), "f49");
}

TEST(VerifyEntries, CancellationStopsEveryReaderWithinOneChunk) {
  TempDir dir;
  const std::string content = testing::random_bytes(2 << 20, 1);
  std::vector<RestoreEntry> entries;
  for (int i = 0; i < 16; ++i) {
    entries.push_back(stored(dir.path(), "big" + std::to_string(i), content));
  }
  std::atomic<bool> cancel{false};
  testing::RecordingEnv env;
  // The flag rises from within a read, so the cancellation falls in the middle of the work without
  // any sleep or timing.
  env.on_read = [&] { cancel = true; };
  const VerificationReport report = verify_entries(dir.path(), 1, entries, cancel, env);
  // Each reader that had opened a copy stops after its first chunk; none takes another entry.
  EXPECT_GE(report.checked, 1u);
  EXPECT_LT(report.checked, entries.size());
  EXPECT_LE(env.reads, report.checked);
  EXPECT_EQ(report.missing, report.checked);  // a digest stopped by the flag counts as missing
  EXPECT_EQ(report.intact + report.corrupted, 0u);
}

}  // namespace
}  // namespace kesto
