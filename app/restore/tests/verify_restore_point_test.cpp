/*
 * Checks what a verification reports and logs after the stored copies have been tampered with.
 * Each test backs up real files, alters the destination or the catalogue behind the application's
 * back, then verifies the run and compares the counts. The alterations must follow the backup,
 * which writes the copies and the digests they are judged by.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "app/restore/restore.h"
#include "app/restore/tests/restore_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::damage;
using testing::exec_sql;
using testing::RestoreFixture;
using testing::write_file;

// Zero padding makes the order of names follow the numbers, which the expected samples rely on:
// f009.txt comes before f010.txt.
std::string numbered(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%03d.txt", i);
  return name;
}

TEST(VerifyRestorePoint, AnIntactPointLogsSuccess) {
  RestoreFixture f;
  write_file(f.source / "a.txt", "a");
  write_file(f.source / "sub" / "b.txt", "b");
  const int64_t run = f.back_up();
  // A catalogue entry without a digest counts as intact when its copy is there.
  exec_sql(f.app.db(), "UPDATE file_catalog SET hash_blake3 = NULL WHERE file_path = 'a.txt'");

  const auto outcome = f.verify(run);
  // Stops here on an error, whose body has no counts to compare.
  ASSERT_EQ(outcome.kind, CommandOutcome::Kind::answer) << outcome.body;
  EXPECT_EQ(outcome.body.dump(), Json({{"run_id", run},
                                       {"checked", 2},
                                       {"intact", 2},
                                       {"missing", 0},
                                       {"corrupted", 0},
                                       {"corrupted_samples", Json::array()},
                                       {"replaced", 0}})
                                     .dump());
  // No sentence about replaced copies follows the counts, since that number is 0.
  EXPECT_EQ(f.logs().back(), (Json{f.job, run, "success",
                                   "Vérification : 2 intact(s), 0 manquant(s), 0 altéré(s) sur 2 "
                                   "fichier(s)."}));
  // The run is looked up before anything else, so an unknown one is refused without a report.
  EXPECT_EQ(f.verify(run + 100).body,
            (Json{{"code", "not_found"}, {"message", "Cette version n'existe plus."}}));
}

TEST(VerifyRestorePoint, SixtyAlteredCopiesAreCountedAndTheFirstFiftyNamed) {
  RestoreFixture f;
  for (int i = 0; i < 70; ++i) {
    write_file(f.source / numbered(i), "content " + std::to_string(i));
  }
  write_file(f.source / "z" / "folder now.txt", "z");
  const int64_t run = f.back_up();
  for (int i = 10; i < 70; ++i) {
    damage(f.destination / numbered(i));
  }
  // A folder standing where the copy was counts as missing, not as altered.
  fs::remove(f.destination / "z" / "folder now.txt");
  fs::create_directory(f.destination / "z" / "folder now.txt");
  // An entry whose path leaves the store counts as missing too.
  exec_sql(f.app.db(), "INSERT INTO file_catalog (run_id, file_path, file_size) VALUES (" +
                           std::to_string(run) + ", '../outside.txt', 1)");

  const Json report = f.app.answer("verify_restore_point", {{"runId", run}});
  EXPECT_EQ(report["checked"], 71);
  EXPECT_EQ(report["intact"], 10);
  EXPECT_EQ(report["missing"], 2);
  EXPECT_EQ(report["corrupted"], 60);
  Json first_fifty = Json::array();
  // The samples stop at 50 names, f010.txt to f059.txt, while the count goes on to 60. Missing
  // entries are not among them: ../outside.txt would otherwise sort first.
  for (int i = 10; i < 60; ++i) {
    first_fifty.push_back(numbered(i));
  }
  EXPECT_EQ(report["corrupted_samples"], first_fifty);
  // One missing or altered copy is enough to turn the level from success to warning.
  EXPECT_EQ(f.logs().back(), (Json{f.job, run, "warning",
                                   "Vérification : 10 intact(s), 2 manquant(s), 60 altéré(s) sur "
                                   "71 fichier(s)."}));
}

// A stored copy replaced by a link is not a stored copy, even when what it points at has the
// right content; a pipe in its place is missing too, and is never waited on.
TEST(VerifyRestorePoint, LinksAndPipesInTheStoreAreMissing) {
  RestoreFixture f;
  write_file(f.source / "a.txt", "alpha");
  write_file(f.source / "b.txt", "bravo");
  write_file(f.source / "c.txt", "charlie");
  const int64_t run = f.back_up();
  write_file(f.dir / "elsewhere.txt", "alpha");
  fs::remove(f.destination / "a.txt");
  fs::create_symlink(f.dir / "elsewhere.txt", f.destination / "a.txt");
  fs::remove(f.destination / "b.txt");
  // Opening a pipe for reading normally blocks until a writer comes, so a verification that did so
  // would hang here. The creation is asserted because a b.txt that is merely absent would give the
  // same counts.
  ASSERT_EQ(::mkfifo((f.destination / "b.txt").c_str(), 0600), 0);

  const auto outcome = f.verify(run);
  ASSERT_EQ(outcome.kind, CommandOutcome::Kind::answer) << outcome.body;
  EXPECT_EQ(outcome.body["checked"], 3);
  EXPECT_EQ(outcome.body["intact"], 1);
  EXPECT_EQ(outcome.body["missing"], 2);
  EXPECT_EQ(outcome.body["corrupted"], 0);

  // Restoring applies the same rule: only c.txt comes back, and the content behind the link is not
  // copied under the name a.txt.
  const Json restored = f.restored({{"run_id", run}, {"target_path", f.dir / "restored"}});
  EXPECT_EQ(restored["files_restored"], 1);
  EXPECT_EQ(restored["files_missing"], 2);
  EXPECT_FALSE(fs::exists(f.dir / "restored" / "a.txt"));
}

}  // namespace
}  // namespace kesto
