// Every restore point a job lists gives back its source as it was, through the commands: the
// bookkeeping of what the store holds (the newest point, the older ones path by path), the version
// area, the retention that empties it, and the restore and verification that look into it.
#include <sys/stat.h>

#include <map>
#include <random>

#include "app/runs/tests/backup_fixture.h"
#include "core/backup.h"
#include "core/versions.h"

namespace kesto::testing {
namespace {

struct Expected {
  std::string content;
  uint32_t mode = 0;
  bool operator==(const Expected&) const = default;
};
using Tree = std::map<std::string, Expected>;

Tree read_tree(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      tree[fs::relative(entry.path(), root).generic_string()] = {read_file(entry.path()),
                                                                 st.st_mode & 07777};
    }
  }
  return tree;
}

// The files of a store that are the user's: its version area left aside.
Tree user_files(const fs::path& store) {
  Tree tree = fs::exists(store) ? read_tree(store) : Tree{};
  std::erase_if(tree, [](const auto& file) { return in_version_area(file.first); });
  return tree;
}

std::string describe_difference(const Tree& want, const Tree& got) {
  std::string out;
  for (const auto& [path, expected] : want) {
    const auto found = got.find(path);
    if (found == got.end()) {
      out += " missing " + path + ";";
    } else if (found->second.content != expected.content) {
      out += " content of " + path + ";";
    } else if (found->second.mode != expected.mode) {
      out += " mode of " + path + ";";
    }
  }
  for (const auto& [path, ignored] : got) {
    if (!want.contains(path)) {
      out += " extra " + path + ";";
    }
  }
  return out;
}

// The edits a user makes between two runs, drawn from rng: new files, edits, same-size rewrites
// that put the old time back, deletions, permission changes, a file becoming a folder and back.
void edit(const fs::path& source, std::mt19937_64& rng, int round) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  std::shuffle(files.begin(), files.end(), rng);
  size_t next = 0;
  const auto take = [&]() -> std::optional<fs::path> {
    return next < files.size() ? std::optional(files[next++]) : std::nullopt;
  };
  for (int i = 0; i < 3; ++i) {
    const fs::path folder = source / ("d" + std::to_string(rng() % 3));
    write_file((fs::is_directory(folder) ? folder : source) /
                   ("n" + std::to_string(round) + "-" + std::to_string(i) + ".txt"),
               "new " + std::to_string(rng()));
  }
  if (auto file = take()) {
    write_file(*file, "edited " + std::to_string(rng()));
  }
  if (auto file = take()) {  // same size, same time: only the change time tells
    const Instant time = mtime_of(*file);
    std::string content = read_file(*file);
    for (char& c : content) {
      c = static_cast<char>('a' + rng() % 26);
    }
    write_file(*file, content);
    set_mtime(*file, time);
  }
  if (auto file = take()) {
    fs::remove(*file);
  }
  if (auto file = take()) {
    fs::permissions(*file, rng() % 2 ? fs::perms(0600) : fs::perms(0751));
  }
  if (round % 3 == 1) {  // a file becomes a folder
    if (auto file = take()) {
      fs::remove(*file);
      write_file(*file / "inside.txt", "was a file " + std::to_string(rng()));
    }
  }
  if (round % 3 == 2) {  // a folder becomes a file
    for (const auto& entry : fs::directory_iterator(source)) {
      if (entry.is_directory() && entry.path().filename() != "d0") {
        const fs::path folder = entry.path();
        fs::remove_all(folder);
        write_file(folder, "was a folder " + std::to_string(rng()));
        break;
      }
    }
  }
}

class EveryPoint : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryPoint, GivesBackItsSourceExactly) {
  AppSettings settings;
  settings.catalog_retention_runs = 30;
  settings.notify_on_success = false;
  BackupFixture f(settings);
  std::mt19937_64 rng(std::hash<std::string>{}(GetParam()));
  for (int i = 0; i < 12; ++i) {
    write_file(f.source / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"),
               "start " + std::to_string(rng()));
  }
  const int64_t job = f.create_job("Documents", GetParam());
  std::map<int64_t, Tree> at_run;
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      edit(f.source, rng, round);
    }
    const Tree before = read_tree(f.source);
    const Tree stored_before = user_files(f.destination);
    const CommandOutcome outcome = f.run(job);
    ASSERT_EQ(outcome.kind, CommandOutcome::Kind::answer) << outcome.body;
    at_run[outcome.body["id"].get<int64_t>()] = before;
    if (GetParam() == "mirror") {
      // The store is the source, and the run counted every file it took away.
      const Tree stored = user_files(f.destination);
      EXPECT_EQ(describe_difference(before, stored), "") << "round " << round;
      uint64_t gone = 0;
      for (const auto& [path, file] : stored_before) {
        gone += stored.contains(path) ? 0 : 1;
      }
      EXPECT_EQ(outcome.body["summary"]["files_deleted"], gone) << "round " << round;
    }
  }
  const Json points = f.app.answer("list_restore_points", {{"jobId", job}});
  ASSERT_EQ(points.size(), at_run.size());
  for (const Json& point : points) {
    const int64_t run = point["run_id"];
    const fs::path target = f.dir / ("restored-" + std::to_string(run));
    const Json restored =
        f.app.answer("restore_files", {{"payload", {{"run_id", run}, {"target_path", target}}}});
    EXPECT_EQ(restored["status"], "success") << restored;
    const std::string difference = describe_difference(at_run[run], read_tree(target));
    EXPECT_TRUE(difference.empty()) << "point of run " << run << ":" << difference;
    const Json report = f.app.answer("verify_restore_point", {{"runId", run}});
    EXPECT_EQ(report["intact"], report["checked"]) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Types, EveryPoint,
                         ::testing::Values("full", "differential", "incremental", "mirror"));

// Without versions an older point's file whose path now holds a newer content is told as
// replaced since, never as damaged; with them, what retention drops leaves the store.
TEST(Versions, WithoutThemAnOlderContentIsReplacedNotDamaged) {
  AppSettings settings;
  settings.keep_versions = false;
  settings.notify_on_success = false;
  BackupFixture f(settings);
  write_file(f.source / "a.txt", "first");
  write_file(f.source / "b.txt", "same");
  const int64_t job = f.create_job("Documents");
  const int64_t first = f.app.answer("run_backup", {{"jobId", job}})["id"];
  write_file(f.source / "a.txt", "second, longer");
  f.app.answer("run_backup", {{"jobId", job}});
  EXPECT_FALSE(fs::exists(f.destination / kVersionFolder));

  const Json report = f.app.answer("verify_restore_point", {{"runId", first}});
  EXPECT_EQ(report["corrupted"], 0);
  EXPECT_EQ(report["replaced"], 1);
  EXPECT_EQ(report["intact"], 1);
  const Json restored = f.app.answer(
      "restore_files", {{"payload", {{"run_id", first}, {"target_path", f.dir / "out"}}}});
  EXPECT_EQ(restored["files_corrupted"], 0);
  EXPECT_EQ(restored["files_missing"], 1);
  EXPECT_EQ(read_file(f.dir / "out" / "b.txt"), "same");
  const Json lines = f.logs();
  EXPECT_NE(lines.dump().find("remplacé depuis par une version plus récente"), std::string::npos);
}

TEST(Versions, RetentionEmptiesTheAreaOfWhatNoPointLists) {
  AppSettings settings;
  settings.catalog_retention_runs = 2;
  settings.notify_on_success = false;
  BackupFixture f(settings);
  const int64_t job = f.create_job("Documents", "incremental");
  for (int run = 0; run < 6; ++run) {
    for (int i = 0; i < 5; ++i) {
      write_file(f.source / ("f" + std::to_string(i)), std::string(4096, char('a' + run)));
    }
    f.app.answer("run_backup", {{"jobId", job}});
  }
  // The two kept points list two contents per file: the newest at its path, the one before in
  // the area, once (the five files share it).
  const auto held = held_versions(f.destination);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].digest, Digest(query_value(f.app.db(),
                                               "SELECT hash_blake3 FROM file_catalog WHERE "
                                               "run_id = 5 AND file_path = 'f0'")
                                       .get<std::string>()));
}

TEST(Differential, WithoutAFullRunComparesWithItsFirstPoint) {
  AppSettings settings;
  settings.notify_on_success = false;
  BackupFixture f(settings);
  for (int i = 0; i < 4; ++i) {
    write_file(f.source / ("f" + std::to_string(i)), "content " + std::to_string(i));
  }
  const int64_t job = f.create_job("Documents", "differential");
  EXPECT_EQ(f.app.answer("run_backup", {{"jobId", job}})["summary"]["files_copied"], 4);
  write_file(f.source / "f0", "changed");
  EXPECT_EQ(f.app.answer("run_backup", {{"jobId", job}})["summary"]["files_copied"], 1);
  const Json third = f.app.answer("run_backup", {{"jobId", job}});
  // Still the change since the first point, as a differential does; nothing else.
  EXPECT_EQ(third["summary"]["files_copied"], 1);
  EXPECT_EQ(third["summary"]["files_skipped"], 3);
}

TEST(MassOverwrite, IsToldAndThePointBeforeKeepsEveryFile) {
  AppSettings settings;
  settings.notify_on_success = false;
  BackupFixture f(settings);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 60; ++i) {
    write_file(f.source / ("f" + std::to_string(i)), std::string(64, char('a' + i % 26)));
  }
  const int64_t job = f.create_job("Documents", "mirror");
  const int64_t before = f.app.answer("run_backup", {{"jobId", job}})["id"];
  const Tree original = read_tree(f.source);
  for (int i = 0; i < 60; ++i) {
    std::string noise(64, '\0');
    for (char& c : noise) {
      c = static_cast<char>(rng());
    }
    write_file(f.source / ("f" + std::to_string(i)), noise);
  }
  const int64_t after = f.app.answer("run_backup", {{"jobId", job}})["id"];
  EXPECT_EQ(query_value(f.app.db(), "SELECT files_overwritten FROM backup_runs WHERE id = " +
                                        std::to_string(after)),
            60);
  EXPECT_NE(f.logs().dump().find("60 fichiers modifiés d'un coup : vérifiez le dossier source. "
                                 "Les versions précédentes restent restaurables."),
            std::string::npos);
  f.app.answer("restore_files",
               {{"payload", {{"run_id", before}, {"target_path", f.dir / "out"}}}});
  EXPECT_EQ(describe_difference(original, read_tree(f.dir / "out")), "");
}

}  // namespace
}  // namespace kesto::testing
