/*
 * Checks the listings of restore points and of their files end to end: real backups fill the
 * database and the destination folder, then the list commands are asked what they offer. States
 * that a plain backup does not leave behind, such as a run still going, a path that leaves the
 * store or thousands of rows, are inserted by SQL after the backup that created the job or run
 * they refer to. back_up has to precede any use of f.job, which is 0 until then. The helpers keep
 * the order of the answers, so the comparisons cover sorting as well as selection.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "app/restore/restore.h"
#include "app/restore/tests/restore_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::exec_sql;
using testing::RestoreFixture;
using testing::write_file;

std::vector<int64_t> run_ids(const Json& points) {
  std::vector<int64_t> ids;
  for (const Json& point : points) {
    ids.push_back(point["run_id"].get<int64_t>());
  }
  return ids;
}

// The search goes through as Json rather than as a string so that a test can also pass null.
Json paths_found(RestoreFixture& f, int64_t run, const Json& search) {
  Json paths = Json::array();
  for (const Json& file :
       f.app.answer("list_restore_files", {{"runId", run}, {"search", search}})) {
    paths.push_back(file["file_path"]);
  }
  return paths;
}

TEST(RestorePoints, OnlySuccessfulRunsThatKeepACatalogueAreListed) {
  RestoreFixture f;
  write_file(f.source / "a.txt", "hello");
  write_file(f.source / "b.txt", "world!");
  const int64_t first = f.back_up("Documents");
  write_file(f.source / "a.txt", "hello again");
  // Runs the same job again; back_up would create another job and move f.job to it.
  const int64_t second = f.app.answer("run_backup", {{"jobId", f.job}})["id"].get<int64_t>();
  const int64_t emptied = f.app.answer("run_backup", {{"jobId", f.job}})["id"].get<int64_t>();
  // The run itself stays in the database, but without a catalogue entry it has no file to offer
  // and drops out of the list.
  exec_sql(f.app.db(), "DELETE FROM file_catalog WHERE run_id = " + std::to_string(emptied));

  write_file(f.dir / "music" / "song.mp3", "la");
  const int64_t music =
      f.create_job("Musique", "full", nullptr, f.dir / "music", f.dir / "music copies");
  const int64_t song = f.app.answer("run_backup", {{"jobId", music}})["id"].get<int64_t>();
  fs::remove_all(f.dir / "music");
  EXPECT_EQ(f.run(music).kind, CommandOutcome::Kind::error);  // a failed run
  // A run still going that already has a catalogue entry, so an entry alone does not get a run
  // listed. Both statements go in this order because last_insert_rowid() must give the id of the
  // run inserted just before.
  exec_sql(f.app.db(),
           "INSERT INTO backup_runs (job_id, status, started_at) VALUES (" + std::to_string(music) +
               ", 'running', '2025-01-01T00:00:00+00:00'); INSERT INTO file_catalog (run_id, "
               "file_path, file_size) VALUES (last_insert_rowid(), 'x', 1)");

  const Json all = f.app.answer("list_restore_points");
  EXPECT_EQ(run_ids(all), (std::vector<int64_t>{song, second, first}));
  const Json& point = all[1];
  // The second run is incremental and only a.txt had changed, yet the point describes everything
  // it can bring back: 2 files, and 11 bytes of "hello again" plus 6 of "world!" make 17. The
  // finishing time differs at each execution, so it is taken from the answer here and only its
  // type is checked below.
  EXPECT_EQ(point.dump(), Json({{"run_id", second},
                                {"job_id", f.job},
                                {"job_name", "Documents"},
                                {"backup_type", "incremental"},
                                {"finished_at", point["finished_at"]},
                                {"file_count", 2},
                                {"bytes_total", 17},
                                {"destination_available", true},
                                {"destination_path", f.destination.string()}})
                              .dump());
  EXPECT_TRUE(point["finished_at"].is_string());

  EXPECT_EQ(run_ids(f.app.answer("list_restore_points", {{"jobId", f.job}})),
            (std::vector<int64_t>{second, first}));
  // A null jobId means no filter on the job, and a limit of 0 is raised to 1, which leaves only
  // the newest point.
  EXPECT_EQ(run_ids(f.app.answer("list_restore_points", {{"jobId", nullptr}, {"limit", 0}})),
            (std::vector<int64_t>{song}));
}

TEST(RestorePoints, SearchKeepsItsWildcardsAndBindsTheTerm) {
  RestoreFixture f;
  for (const char* name : {"docs/my_notes.txt", "docs/my-notes.txt", "docs/other.txt",
                           "Photos/Été 2024.jpg", "docs/l'an.txt"}) {
    write_file(f.source / name, name);
  }
  const int64_t run = f.back_up();

  // The underscore matches any one character, so the hyphenated name is found too, and ASCII case
  // is ignored. The hyphen (0x2D) sorts before the underscore (0x5F), hence the order.
  EXPECT_EQ(paths_found(f, run, "MY_NOTES"), (Json{"docs/my-notes.txt", "docs/my_notes.txt"}));
  // A blank term filters nothing, just like null.
  EXPECT_EQ(paths_found(f, run, "  ").size(), 5u);
  EXPECT_EQ(paths_found(f, run, nullptr).size(), 5u);
  EXPECT_EQ(paths_found(f, run, "%").size(), 5u);
  EXPECT_EQ(paths_found(f, run, "docs/o%.txt"), (Json{"docs/other.txt"}));
  // The quote is part of the term and does not end an SQL string; likewise the SQL text on the
  // next line is only searched for, and no path contains it.
  EXPECT_EQ(paths_found(f, run, "l'an"), (Json{"docs/l'an.txt"}));
  EXPECT_EQ(paths_found(f, run, "x' OR 1=1 --"), Json::array());
  EXPECT_EQ(paths_found(f, run, "Été 2024"), (Json{"Photos/Été 2024.jpg"}));
  EXPECT_EQ(paths_found(f, run, "PHOTOS/Été"), (Json{"Photos/Été 2024.jpg"}));
  // An unknown run gives an empty list, not an error.
  EXPECT_EQ(f.app.answer("list_restore_files", {{"runId", run + 100}}), Json::array());

  // The limit of 0 becomes 1 here as well. The photo comes first because paths sort by byte value,
  // "P" (0x50) before "d" (0x64).
  const Json file = f.app.answer("list_restore_files", {{"runId", run}, {"limit", 0}});
  ASSERT_EQ(file.size(), 1u);
  // Each file holds its own name, so the size is the length of the path in UTF-8: 19 characters,
  // of which É and é take two bytes each, make 21.
  EXPECT_EQ(file[0].dump(), Json({{"file_path", "Photos/Été 2024.jpg"},
                                  {"file_size", 21},
                                  {"modified_at", file[0]["modified_at"]},
                                  {"version", 1},
                                  {"available", true}})
                                .dump());
  EXPECT_TRUE(file[0]["modified_at"].is_string());
}

TEST(RestorePoints, AvailabilityFollowsTheStoredCopiesAndTheDestination) {
  RestoreFixture f;
  write_file(f.source / "kept.txt", "k");
  write_file(f.source / "deleted.txt", "d");
  write_file(f.source / "now a folder", "f");
  const int64_t run = f.back_up();
  fs::remove(f.destination / "deleted.txt");
  fs::remove(f.destination / "now a folder");
  // Something exists at the path again, but a folder is not a stored copy, so existence alone must
  // not make the entry available.
  fs::create_directory(f.destination / "now a folder");
  // A catalogued path that climbs out of the destination is still listed, but never as available.
  exec_sql(f.app.db(), "INSERT INTO file_catalog (run_id, file_path, file_size) VALUES (" +
                           std::to_string(run) + ", '../kept.txt', 1)");

  Json available = Json::object();
  for (const Json& file : f.app.answer("list_restore_files", {{"runId", run}})) {
    available[file["file_path"].get<std::string>()] = file["available"];
  }
  EXPECT_EQ(available, (Json{{"../kept.txt", false},
                             {"deleted.txt", false},
                             {"kept.txt", true},
                             {"now a folder", false}}));

  // The disk is unplugged: the point stays listed, nothing of it can be used.
  fs::rename(f.destination, f.dir / "unplugged");
  // Taken once the destination is gone: the refusals below must not add a log line.
  const size_t lines_before = f.logs().size();
  EXPECT_EQ(f.app.answer("list_restore_points")[0]["destination_available"], false);
  for (const Json& file : f.app.answer("list_restore_files", {{"runId", run}})) {
    EXPECT_EQ(file["available"], false) << file;
  }
  // The refusal comes before the target folder is created, as the last check of this test
  // confirms. The message names the destination, unlike the one of the verification.
  EXPECT_EQ(f.restore({{"run_id", run}, {"target_path", f.dir / "restored"}}).body,
            (Json{{"code", "destination_unavailable"},
                  {"message", "Le support de sauvegarde " + f.destination.string() +
                                  " n'est pas accessible. Rebranchez le disque ou reconnectez "
                                  "le partage réseau."}}));
  EXPECT_EQ(f.verify(run).body,
            (Json{{"code", "destination_unavailable"},
                  {"message", "Le support de sauvegarde n'est pas accessible."}}));
  EXPECT_EQ(f.logs().size(), lines_before);
  EXPECT_FALSE(fs::exists(f.dir / "restored"));
}

TEST(RestorePoints, LimitsOfTheThreeListings) {
  RestoreFixture f;
  write_file(f.source / "a.txt", "a");
  const int64_t run = f.back_up();
  const std::string job = std::to_string(f.job);
  // Each table gets more rows than one answer may hold: 601 points, 5101 files for the real run
  // and 250 restores. The runs go in first, since the catalogue rows are selected from them. The
  // real run is left out of that selection because its backup already catalogued a.txt; a second
  // entry would upset the count of 5101.
  exec_sql(f.app.db(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
           "INSERT INTO backup_runs (job_id, status, started_at) SELECT " +
               job +
               ", 'success', '2025-01-01T00:00:00+00:00' FROM n;"
               "INSERT INTO file_catalog (run_id, file_path, file_size) SELECT id, 'a.txt', 1 "
               "FROM backup_runs WHERE id <> " +
               std::to_string(run) +
               ";"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100) "
               "INSERT INTO file_catalog (run_id, file_path, file_size) SELECT " +
               std::to_string(run) +
               ", 'f' || i, 1 FROM n;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
               "INSERT INTO restore_runs (target_path, status, started_at) SELECT '/r', "
               "'success', '2025-01-01T00:00:00+00:00' FROM n;");
  struct Case {
    std::string command;
    Json arguments;
    size_t rows;
  };
  // For each command: the default number of rows, then the bounds a requested limit is brought
  // back to, at least 1 and at most 500, 5000 or 200.
  const std::vector<Case> cases = {
      {"list_restore_points", Json::object(), 50},
      {"list_restore_points", {{"limit", 0}}, 1},
      {"list_restore_points", {{"limit", 100000}}, 500},
      {"list_restore_files", {{"runId", run}}, 500},
      {"list_restore_files", {{"runId", run}, {"limit", 100000}}, 5000},
      {"list_restore_runs", Json::object(), 30},
      {"list_restore_runs", {{"limit", 0}}, 1},
      {"list_restore_runs", {{"limit", 100000}}, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.app.answer(c.command, c.arguments).size(), c.rows)
        << c.command << " " << c.arguments;
  }
  EXPECT_EQ(f.app.call("list_restore_files", Json::object()).kind, CommandOutcome::Kind::refusal);

  // Pages follow each other without a gap or an overlap, to the last row.
  const auto paged = [&](const std::string& command, Json arguments, const char* key) {
    std::vector<Json> keys;
    // 500 is the most that list_restore_points gives at once; with a larger step its capped page
    // would look like the last one. A short page ends the loop: 601 points take pages of 500 and
    // 101. A total that is a multiple of 500 would end on an empty page.
    for (uint32_t offset = 0;; offset += 500) {
      arguments["offset"] = offset;
      arguments["limit"] = 500;
      const Json page = f.app.answer(command, arguments);
      for (const Json& row : page) {
        keys.push_back(row[key]);
      }
      if (page.size() < 500) {
        return keys;
      }
    }
  };
  const auto points = paged("list_restore_points", {{"jobId", f.job}}, "run_id");
  ASSERT_EQ(points.size(), 601U);
  EXPECT_EQ(points.back(), run);
  // Read backwards the ids must rise, so the list runs from the highest id down. The 600 inserted
  // runs share one started_at, which therefore cannot settle their order.
  EXPECT_TRUE(std::is_sorted(points.rbegin(), points.rend()));
  EXPECT_EQ(std::set<Json>(points.begin(), points.end()).size(), 601U);
  // Offsets reach past the 5000 rows that a single answer may hold: ten full pages, then one of
  // 101.
  const auto files = paged("list_restore_files", {{"runId", run}}, "file_path");
  ASSERT_EQ(files.size(), 5101U);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  EXPECT_EQ(std::set<Json>(files.begin(), files.end()).size(), 5101U);
}

}  // namespace
}  // namespace kesto
