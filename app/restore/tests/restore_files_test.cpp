/*
 * Runs whole restores through the application's commands and compares what each one leaves behind:
 * its answer, the files on disk, the log, the notifications and the restore history. A test writes
 * source files, backs them up, disturbs the stored copies or the target, and then restores. That
 * order matters, because a change made before the backup would simply be backed up. Log checks
 * count the lines just before the restore and look only at what came after. restored() gives the
 * answer of a restore that was carried out, while restore() gives the raw outcome, for requests
 * expected to end in an error.
 */
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "app/restore/restore.h"
#include "app/restore/tests/restore_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::damage;
using testing::EventRecorder;
using testing::expect_same_tree;
using testing::FakeShell;
using testing::list_tree;
using testing::query_value;
using testing::random_bytes;
using testing::read_file;
using testing::RestoreFixture;
using testing::write_file;

// Keeps the order in which the object yields its keys, so comparing the result with a list checks
// the order of the fields as well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// Puts the counters in one fixed order: requested, restored, skipped, missing, corrupted, failed.
// {3, 1, 0, 0, 0, 2} therefore reads as three requested, one restored and two failed.
Json counts_of(const Json& restore) {
  return {restore["files_requested"], restore["files_restored"],  restore["files_skipped"],
          restore["files_missing"],   restore["files_corrupted"], restore["files_failed"]};
}

// The log lines written since `before` lines were there.
Json lines_since(RestoreFixture& f, size_t before) {
  // The log is read once because both iterators must belong to the same array. `before` must not
  // exceed its length; when it equals it, the result is an empty array. A line is itself an array:
  // job, run, level, message.
  const Json all = f.logs();
  return Json(std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));
}

constexpr const char* kOutside = "Choisissez un dossier situé en dehors du support de sauvegarde.";

// The plain case, followed through each place where a restore shows. The source mixes a top-level
// file, a larger binary one and a nested accented name, so folders, content and non-ASCII paths
// all have to survive the round trip.
TEST(RestoreFiles, AWholeRestorePointComesBackByteForByte) {
  RestoreFixture f;
  write_file(f.source / "a.txt", "hello");
  write_file(f.source / "sub" / "b.bin", random_bytes(300'000, 7));
  write_file(f.source / "sub" / "deeper" / "l'été.txt", "c");
  const int64_t run = f.back_up();
  const size_t lines_before = f.logs().size();
  EventRecorder recorder(f.app.events());
  // A sibling whose name only starts with the destination's is outside it.
  const fs::path target = f.destination.string() + " restaurée";

  // The spaces and the tab around the target must be trimmed: the answer below is expected to hold
  // the bare path.
  const Json answer = f.restored({{"run_id", run}, {"target_path", "  " + target.string() + "\t"}});

  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{
                                 "restore_id", "job_id", "source_run_id", "target_path", "status",
                                 "started_at", "finished_at", "files_requested", "files_restored",
                                 "files_skipped", "files_missing", "files_corrupted",
                                 "bytes_restored", "error_message", "files_failed"}));
  EXPECT_EQ(answer["job_id"], f.job);
  EXPECT_EQ(answer["source_run_id"], run);
  EXPECT_EQ(answer["target_path"], target.string());
  EXPECT_EQ(answer["status"], "success");
  EXPECT_TRUE(answer["finished_at"].is_string());
  EXPECT_EQ(answer["error_message"], nullptr);
  EXPECT_EQ(counts_of(answer), (Json{3, 3, 0, 0, 0, 0}));
  // 5 bytes of "hello", 300,000 random ones and 1 of "c".
  EXPECT_EQ(answer["bytes_restored"], 300'006);
  expect_same_tree(f.source, target);

  const auto events = recorder.events();
  // One event for each of the three files. The counters are running totals, so the last event
  // already matches the final answer.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().name, "restore-progress");
  // Comparing the dumped text also fixes the order of the keys, which listeners receive as written
  // here.
  EXPECT_EQ(events.back().payload.dump(), Json({{"restore_id", answer["restore_id"]},
                                                {"files_restored", 3},
                                                {"files_skipped", 0},
                                                {"files_missing", 0},
                                                {"files_corrupted", 0},
                                                {"bytes_restored", 300'006},
                                                {"files_requested", 3}})
                                              .dump());
  EXPECT_EQ(
      lines_since(f, lines_before),
      (Json{{f.job, run, "info", "Restauration de 3 fichier(s) vers " + target.string() + "."},
            {f.job, run, "success",
             "Restauration terminée : 3 restauré(s), 0 conservé(s), 0 introuvable(s), 0 "
             "altéré(s)."}}));
  EXPECT_EQ(f.app.shell().notifications().back(),
            (FakeShell::Notification{"Restauration terminée", "3 fichier(s) restauré(s)."}));
  // The history must return the very object that the restore answered, so both are held to the
  // same fields and values.
  EXPECT_EQ(f.app.answer("list_restore_runs"), Json::array({answer}));
}

// One target goes through the three conflict rules in turn, and each step relies on the files left
// by the one before it.
TEST(RestoreFiles, ConflictRulesKeepBothSkipAndOverwrite) {
  RestoreFixture f;
  write_file(f.source / "report.pdf", "v1");
  write_file(f.source / "other.txt", "other");
  const int64_t run = f.back_up();
  const fs::path target = f.dir / "restored";
  const Json one = {{"run_id", run}, {"target_path", target}, {"file_paths", {"report.pdf"}}};

  // No rule is given, so the default keeps both. The first pass writes report.pdf, the second adds
  // "(restauré)" before the extension and the third "(restauré 2)". Each pass counts as a restored
  // file, not a skipped one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(counts_of(f.restored(one)), (Json{1, 1, 0, 0, 0, 0}));
  }
  EXPECT_EQ(list_tree(target), (std::vector<std::string>{"report (restauré 2).pdf",
                                                         "report (restauré).pdf", "report.pdf"}));
  EXPECT_EQ(read_file(target / "report (restauré 2).pdf"), "v1");

  // Content that differs from the stored "v1" shows whether the file was touched: skip must leave
  // "mine", and overwrite must then replace it.
  write_file(target / "report.pdf", "mine");
  Json skip = one;
  skip["conflict"] = "skip";
  EXPECT_EQ(counts_of(f.restored(skip)), (Json{1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(read_file(target / "report.pdf"), "mine");

  Json overwrite = one;
  overwrite["conflict"] = "overwrite";
  // A name given twice counts once and a name absent from the catalogue is dropped, so three
  // entries make one requested file.
  overwrite["file_paths"] = {"report.pdf", "report.pdf", "not catalogued"};
  EXPECT_EQ(counts_of(f.restored(overwrite)), (Json{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(read_file(target / "report.pdf"), "v1");
  // Still the three files of the keep-both passes: overwriting adds no further copy.
  EXPECT_EQ(list_tree(target).size(), 3u);
}

// Verification is on unless the request turns it off, so the same damaged copy is refused by the
// first restore and written by the second.
TEST(RestoreFiles, AStoredCopyAlteredAfterItsRunIsNotWrittenWhenVerifying) {
  RestoreFixture f;
  write_file(f.source / "a.txt", "original");
  write_file(f.source / "b.txt", "fine");
  const int64_t run = f.back_up();
  damage(f.destination / "a.txt");
  const size_t lines_before = f.logs().size();

  const Json checked = f.restored({{"run_id", run}, {"target_path", f.dir / "checked"}});
  // The altered copy counts as corrupted, the fifth counter, and not as failed, the sixth.
  EXPECT_EQ(counts_of(checked), (Json{2, 1, 0, 0, 1, 0}));
  EXPECT_FALSE(fs::exists(f.dir / "checked" / "a.txt"));
  EXPECT_EQ(read_file(f.dir / "checked" / "b.txt"), "fine");
  const Json lines = lines_since(f, lines_before);
  ASSERT_EQ(lines.size(), 3u);
  // The summary keeps the level "success" although a file was refused: corrupted copies do not
  // lower it, unlike the failed writes tested further down. The refused file gets its own warning
  // after the summary.
  EXPECT_EQ(lines[1][2], "success");
  EXPECT_EQ(lines[2], (Json{f.job, run, "warning",
                            "Non restauré : " + (f.destination / "a.txt").string() +
                                " (le fichier sauvegardé ne correspond plus à son empreinte)"}));
  // The notification does count the corrupted file among those not restored, so its title says
  // incomplete even though the summary line is a success.
  EXPECT_EQ(f.app.shell().notifications().back(),
            (FakeShell::Notification{"Restauration incomplète",
                                     "1 fichier(s) restauré(s), 1 non restauré(s)."}));

  const Json unchecked =
      f.restored({{"run_id", run}, {"target_path", f.dir / "unchecked"}, {"verify", false}});
  EXPECT_EQ(counts_of(unchecked), (Json{2, 2, 0, 0, 0, 0}));
  // The damaged content has the same eight bytes in length as "original", so a comparison of sizes
  // could not have told them apart.
  EXPECT_EQ(read_file(f.dir / "unchecked" / "a.txt"), "ORIGINAL");
}

// Some requests are wrong in two ways at once, and the expected error shows which check runs
// first: target before rule, and run before destination. The last case names "a.txt" without its
// folder and "sub", which is a folder: a selection matches whole catalogue paths only.
TEST(RestoreFiles, RequestsRefusedBeforeAnyRowInTheirOrder) {
  RestoreFixture f;
  write_file(f.source / "sub" / "a.txt", "a");
  const int64_t run = f.back_up();
  // Another job whose destination does not exist yet: a restore there would be deleted by its
  // first mirror run all the same.
  write_file(f.dir / "music" / "song.mp3", "la");
  const int64_t other =
      f.create_job("Musique", "mirror", nullptr, f.dir / "music", f.dir / "music copies");
  ASSERT_NE(other, 0);
  // A link whose own path lies outside the destination: comparing the text of the paths would let
  // it through, so the check has to resolve it.
  fs::create_symlink(f.destination, f.dir / "shortcut");
  const size_t lines_before = f.logs().size();

  struct Case {
    std::string what;
    Json payload;
    Json error;
  };
  const Json outside = {{"code", "invalid_input"}, {"message", kOutside}};
  const std::string target = (f.dir / "restored").string();
  const std::vector<Case> cases = {
      {"blank target, whatever the rule",
       {{"run_id", run}, {"target_path", " \n "}, {"conflict", "nope"}},
       {{"code", "invalid_input"},
        {"message", "Choisissez le dossier où restaurer les fichiers."}}},
      {"rule in other letter case",
       {{"run_id", run}, {"target_path", target}, {"conflict", "Skip"}},
       {{"code", "invalid_input"}, {"message", "Règle de conflit inconnue : Skip"}}},
      {"unknown run",
       {{"run_id", run + 100}, {"target_path", f.destination / "x"}},
       {{"code", "not_found"}, {"message", "Cette version n'existe plus."}}},
      {"the destination itself", {{"run_id", run}, {"target_path", f.destination}}, outside},
      {"below the destination",
       {{"run_id", run}, {"target_path", f.destination / "sub" / "new"}},
       outside},
      {"dot parts leading into the destination",
       {{"run_id", run},
        {"target_path", (f.dir / "restored" / ".." / "destination" / ".").string()}},
       outside},
      {"through a link to the destination",
       {{"run_id", run}, {"target_path", f.dir / "shortcut" / "restored"}},
       outside},
      {"inside another job's destination",
       {{"run_id", run}, {"target_path", f.dir / "music copies" / "restored"}},
       outside},
      {"nothing of the selection in the catalogue",
       {{"run_id", run}, {"target_path", target}, {"file_paths", {"a.txt", "sub"}}},
       {{"code", "invalid_input"}, {"message", "Aucun fichier sélectionné pour la restauration."}}},
  };
  // The cases share one fixture, so the checks after the loop cover them all together.
  for (const Case& c : cases) {
    const auto outcome = f.restore(c.payload);
    EXPECT_EQ(outcome.kind, CommandOutcome::Kind::error) << c.what;
    EXPECT_EQ(outcome.body, c.error) << c.what;
  }
  // A refusal must leave no trace: no history row, no log line, and no folder created on the way
  // to a target.
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM restore_runs"), 0);
  EXPECT_EQ(f.logs().size(), lines_before);
  EXPECT_FALSE(fs::exists(f.destination / "sub" / "new"));
  EXPECT_FALSE(fs::exists(f.dir / "music copies"));

  // A number where a path belongs fails while the payload is read, which gives a refusal instead
  // of an error with a code.
  const auto unreadable = f.restore({{"run_id", run}, {"target_path", 12}});
  EXPECT_EQ(unreadable.kind, CommandOutcome::Kind::refusal);
}

// Two of the three files are blocked in different ways: a folder sits at the path of a.txt, and a
// plain file sits where c.txt needs its parent folder. The restore must carry on past both and
// still write b.txt.
TEST(RestoreFiles, EntriesThatCannotBeWrittenMakeTheRestoreIncomplete) {
  RestoreFixture f;
  write_file(f.source / "a.txt", "a");
  write_file(f.source / "b.txt", "b");
  write_file(f.source / "sub" / "c.txt", "c");
  const int64_t run = f.back_up();
  const fs::path target = f.dir / "restored";
  fs::create_directories(target / "a.txt");  // a folder where the file goes
  write_file(target / "sub", "a file where the folder goes");
  const size_t lines_before = f.logs().size();

  const Json answer =
      f.restored({{"run_id", run}, {"target_path", target}, {"conflict", "overwrite"}});
  EXPECT_EQ(answer["status"], "success");
  // Nothing is missing or corrupted, so the two blocked files appear only in the derived last
  // counter: 3 requested minus 1 restored.
  EXPECT_EQ(counts_of(answer), (Json{3, 1, 0, 0, 0, 2}));
  EXPECT_EQ(read_file(target / "b.txt"), "b");

  const Json lines = lines_since(f, lines_before);
  // The start line, the summary and one line for each blocked file. Failed writes turn the summary
  // into a warning.
  ASSERT_EQ(lines.size(), 4u) << lines;
  EXPECT_EQ(lines[1],
            (Json{f.job, run, "warning",
                  "Restauration terminée : 1 restauré(s), 0 conservé(s), 0 introuvable(s), 0 "
                  "altéré(s)."}));
  // Only the common beginning is compared, because the end of each line gives a reason that
  // differs between the two obstacles.
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(lines[i][2], "warning");
    EXPECT_TRUE(lines[i][3].get<std::string>().starts_with("Non restauré : ")) << lines[i];
  }
  EXPECT_EQ(f.app.shell().notifications().back(),
            (FakeShell::Notification{"Restauration incomplète",
                                     "1 fichier(s) restauré(s), 2 non restauré(s)."}));
  EXPECT_EQ(f.app.answer("list_restore_runs")[0]["files_failed"], 2);
}

// Both targets pass the checks made on the request, so a history row and a start line exist by the
// time the restore stops. It must then close that row as failed instead of leaving it running.
TEST(RestoreFiles, AnEngineErrorEndsTheRestoreFailed) {
  RestoreFixture f;
  write_file(f.source / "a.txt", "a");
  const int64_t run = f.back_up();
  const fs::path file = f.dir / "a file.txt";
  write_file(file, "x");
  struct Case {
    fs::path target;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {file, "destination_not_directory",
       file.string() + " existe déjà et n'est pas un dossier : choisissez un autre emplacement."},
      {file / "below", "io", "Lecture ou écriture impossible pendant la sauvegarde."},
  };
  for (const Case& c : cases) {
    const size_t lines_before = f.logs().size();
    const auto outcome = f.restore({{"run_id", run}, {"target_path", c.target}});
    // ASSERT leaves the test at once: the lines below index into the body and would mean nothing
    // for another kind of outcome.
    ASSERT_EQ(outcome.kind, CommandOutcome::Kind::error) << c.target;
    EXPECT_EQ(outcome.body["code"], c.code);
    EXPECT_EQ(outcome.body["message"], c.message);
    EXPECT_TRUE(outcome.body["detail"].is_string());

    // Restores run one after the other, so the newest row belongs to the current case.
    const Json row = f.app.answer("list_restore_runs", {{"limit", 1}})[0];
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error_message"], c.message);
    EXPECT_TRUE(row["finished_at"].is_string());
    // One file was requested and none restored, yet the last counter is 0: files_failed is derived
    // for successful rows alone.
    EXPECT_EQ(counts_of(row), (Json{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(
        lines_since(f, lines_before),
        (Json{{f.job, run, "info", "Restauration de 1 fichier(s) vers " + c.target.string() + "."},
              {f.job, run, "error", "Restauration échouée : " + c.message}}));
  }
  // The file that stood in the way of both targets must keep its content.
  EXPECT_EQ(read_file(file), "x");
  // The backup may have notified, so the list need not be empty; only titles about a restore are
  // ruled out.
  for (const auto& notification : f.app.shell().notifications()) {
    EXPECT_FALSE(notification.title.starts_with("Restauration")) << notification.title;
  }
}

// The list must be empty altogether, which covers the backup as well as the restore. The restored
// count is checked first, so silence cannot come from a restore that did nothing.
TEST(RestoreFiles, NoNotificationWhenSuccessNoticesAreOff) {
  AppSettings settings;
  settings.notify_on_success = false;
  RestoreFixture f(settings);
  write_file(f.source / "a.txt", "a");
  const int64_t run = f.back_up();
  EXPECT_EQ(f.restored({{"run_id", run}, {"target_path", f.dir / "r"}})["files_restored"], 1);
  EXPECT_TRUE(f.app.shell().notifications().empty());
}

// The application's data folder holds the accounts' database: a restore never writes there, be the
// target that folder, a folder in it, a link to it, or a folder that holds it.
TEST(RestoreFiles, TheDataFolderIsNeverWritten) {
  RestoreFixture f;
  const fs::path data = f.app.folder();
  const std::string database = "backup_app.sqlite3";
  // The source holds a folder named like the data folder, with a file named like the database.
  // Restored into the parent of the data folder, that entry lands exactly on the live database.
  write_file(f.source / data.filename() / database, "a crafted database");
  write_file(f.source / "notes.txt", "n");
  const int64_t run = f.back_up();
  struct stat before {};
  ASSERT_EQ(::stat((data / database).c_str(), &before), 0);
  fs::create_directory_symlink(data, f.dir / "data link");
  const Json refused = {
      {"code", "invalid_input"},
      {"message", "Choisissez un dossier situé en dehors du dossier de données de l'application."}};
  // Overwrite is the rule most able to do damage, so a refusal under it cannot be due to a file
  // merely being kept.
  for (const fs::path& target : {data, data / "inner", f.dir / "data link" / "inner"}) {
    const auto outcome =
        f.restore({{"run_id", run}, {"target_path", target}, {"conflict", "overwrite"}});
    EXPECT_EQ(outcome.body, refused) << target;
  }
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM restore_runs"), 0);

  // A target that holds the data folder takes everything else.
  const fs::path holder = data.parent_path();
  // Catalogue paths are relative to the source, so this entry is the folder name, a slash and the
  // file name. notes.txt is left out of the selection, which makes the database the only requested
  // file.
  const std::string entry = data.filename().string() + "/" + database;
  const Json answer = f.restored({{"run_id", run},
                                  {"target_path", holder},
                                  {"conflict", "overwrite"},
                                  {"file_paths", {entry}}});
  struct stat after {};
  ASSERT_EQ(::stat((data / database).c_str(), &after), 0);
  // Inode and content are checked together: a file renamed over the database would change the
  // inode, while a write in place would keep it and show in the content.
  EXPECT_EQ(after.st_ino, before.st_ino);  // never replaced
  EXPECT_NE(read_file(data / database), "a crafted database");
  EXPECT_EQ(answer["status"], "failed");  // its only file could not be restored
  EXPECT_EQ(answer["error_message"],
            "Non restauré : " + (data / database).string() +
                " (cet emplacement se trouve dans le dossier de données de l'application : rien "
                "n'y est restauré)");
  EXPECT_EQ(f.app.answer("has_users"), false);  // the database still answers
}

// Restoring a job's point into its own source, which holds another job's store, leaves that store
// as its job wrote it: its newest point still verifies intact.
TEST(RestoreFiles, AnotherJobsStoreInsideTheTargetIsLeftAlone) {
  RestoreFixture f;
  write_file(f.dir / "music" / "song.mp3", "first take");
  const fs::path music_store = f.source / "music copies";
  const int64_t music = f.create_job("Musique", "full", nullptr, f.dir / "music", music_store);
  ASSERT_NE(music, 0);
  ASSERT_EQ(f.run(music).body["status"], "success");
  write_file(f.source / "letter.txt", "dear");
  const int64_t run = f.back_up();
  write_file(f.dir / "music" / "song.mp3", "second take");
  const Json newest = f.run(music).body;
  ASSERT_EQ(newest["status"], "success");
  // Changed after the backup, so that finding "dear" again proves the restore did write into this
  // target.
  write_file(f.source / "letter.txt", "changed");

  const Json answer =
      f.restored({{"run_id", run}, {"target_path", f.source}, {"conflict", "overwrite"}});
  EXPECT_EQ(answer["status"], "success");
  EXPECT_EQ(read_file(f.source / "letter.txt"), "dear");
  EXPECT_EQ(read_file(music_store / "song.mp3"), "second take");
  const Json verified = f.verify(newest["id"].get<int64_t>()).body;
  EXPECT_EQ(verified["intact"], 1) << verified;
  EXPECT_EQ(verified["corrupted"], 0);
  // When the store was not part of the backup, only the letter is requested and there is no
  // refusal to check. Otherwise the song is the one failed file and its reason must be in the log.
  if (answer["files_requested"] == 2) {  // the store was backed up with the source
    EXPECT_EQ(answer["files_failed"], 1);
    const std::string refused =
        "Non restauré : " + (music_store / "song.mp3").string() +
        " (cet emplacement se trouve dans le dossier de sauvegarde d'une tâche : rien n'y est "
        "restauré)";
    const Json logs = f.logs();
    EXPECT_TRUE(std::ranges::any_of(logs, [&](const Json& line) { return line[3] == refused; }))
        << logs;
  }
}

// When no requested file could be written the restore failed, with the first failure; with some
// written it stays an incomplete success.
TEST(RestoreFiles, ARestoreThatRestoredNothingFails) {
  RestoreFixture f;
  write_file(f.source / "a.txt", "a");
  write_file(f.source / "b.txt", "b");
  const int64_t run = f.back_up();
  const fs::path target = f.dir / "restored";
  fs::create_directories(target / "a.txt");  // folders where the files go
  fs::create_directories(target / "b.txt");
  const size_t lines_before = f.logs().size();

  const Json answer =
      f.restored({{"run_id", run}, {"target_path", target}, {"conflict", "overwrite"}});
  EXPECT_EQ(answer["status"], "failed");
  // The entries are handled in path order, so a.txt gives the first failure. The words in brackets
  // are the system's own text for writing a file where a folder stands.
  const std::string first = "Non restauré : " + (target / "a.txt").string() + " (Is a directory)";
  EXPECT_EQ(answer["error_message"], first);
  EXPECT_TRUE(answer["finished_at"].is_string());
  const Json lines = lines_since(f, lines_before);
  // The start line, the error and one warning for each file. The first failure appears twice, once
  // inside the error and once as its own line.
  ASSERT_EQ(lines.size(), 4u) << lines;
  EXPECT_EQ(lines[1], (Json{f.job, run, "error", "Restauration échouée : " + first}));
  EXPECT_EQ(lines[2], (Json{f.job, run, "warning", first}));
  for (const auto& notification : f.app.shell().notifications()) {
    EXPECT_FALSE(notification.title.starts_with("Restauration")) << notification.title;
  }

  // b.txt can now be written while a.txt stays blocked: a single restored file is enough for a
  // success.
  fs::remove(target / "b.txt");
  EXPECT_EQ(
      f.restored({{"run_id", run}, {"target_path", target}, {"conflict", "overwrite"}})["status"],
      "success");
}

// Nothing came back when no file was restored and none kept in place: the restore failed, its
// message the first failure line, and no notice says it ended well.
TEST(RestoreFiles, ARestoreThatBroughtNothingBackFails) {
  struct Case {
    std::string what;
    // Runs after the backup and before the restore. The last case uses it to fill the target and
    // leaves the stored copies alone.
    std::function<void(RestoreFixture&)> damage;
    std::string status;
    std::string message;  // {store} stands for the job's destination folder
  };
  const std::string altered = " (le fichier sauvegardé ne correspond plus à son empreinte)";
  // Altered copies produce failure lines, so the message repeats the first of them. Copies that
  // are gone count as missing and produce the general sentence. Files kept in place count as a
  // good end, since the target does hold them.
  const std::vector<Case> cases = {
      {"every stored copy altered",
       [](RestoreFixture& f) {
         damage(f.destination / "a.txt");
         damage(f.destination / "b.txt");
       },
       "failed", "Non restauré : {store}/a.txt" + altered},
      {"every stored copy gone",
       [](RestoreFixture& f) {
         fs::remove(f.destination / "a.txt");
         fs::remove(f.destination / "b.txt");
       },
       "failed", "Aucun fichier n'a pu être restauré."},
      {"every target kept in place",
       [](RestoreFixture& f) {
         write_file(f.dir / "restored" / "a.txt", "mine");
         write_file(f.dir / "restored" / "b.txt", "mine");
       },
       "success", ""},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, because the damage to the store and the files in the target
    // would carry over.
    RestoreFixture f;
    write_file(f.source / "a.txt", "a");
    write_file(f.source / "b.txt", "b");
    const int64_t run = f.back_up();
    c.damage(f);
    const size_t lines_before = f.logs().size();

    // The skip rule matters to the last case alone: in the others the target is empty and nothing
    // can conflict.
    const Json answer =
        f.restored({{"run_id", run}, {"target_path", f.dir / "restored"}, {"conflict", "skip"}});
    EXPECT_EQ(answer["status"], c.status) << c.what;
    EXPECT_EQ(f.app.answer("list_restore_runs")[0]["status"], c.status) << c.what;
    if (c.status == "success") {
      EXPECT_EQ(counts_of(answer), (Json{2, 0, 2, 0, 0, 0})) << c.what;
      continue;
    }
    std::string message = c.message;
    if (const auto at = message.find("{store}"); at != std::string::npos) {
      // 7 is the length of "{store}". The folder differs for each fixture, so the message can only
      // be completed here.
      message.replace(at, 7, f.destination.string());
    }
    EXPECT_EQ(answer["error_message"], message) << c.what;
    // The failed cases never put a file in the target themselves, so an a.txt there could only
    // come from the restore.
    EXPECT_FALSE(fs::exists(f.dir / "restored" / "a.txt")) << c.what;
    const Json lines = lines_since(f, lines_before);
    // Only a minimum is required, since the number of lines after the error depends on the case.
    // It guards the access to lines[1].
    ASSERT_GE(lines.size(), 2u) << c.what;
    EXPECT_EQ(lines[1], (Json{f.job, run, "error", "Restauration échouée : " + message})) << c.what;
    for (const auto& notification : f.app.shell().notifications()) {
      EXPECT_FALSE(notification.title.starts_with("Restauration")) << c.what;
    }
  }
}

// The lines of a restore whose job is deleted while it runs are kept, without the job.
TEST(RestoreFiles, TheLinesOfARestoreWhoseJobWasDeletedAreKept) {
  RestoreFixture f;
  write_file(f.source / "a.txt", "a");
  write_file(f.source / "b.txt", "b");
  const int64_t run = f.back_up();
  std::atomic<bool> deleted{false};
  const auto subscription = f.app.events().subscribe([&](std::string_view name, const Json&) {
    // exchange returns the previous value, so only the first progress event deletes the job, while
    // the restore is still under way. The flag is atomic because the event may arrive on another
    // thread.
    if (name == "restore-progress" && !deleted.exchange(true)) {
      testing::exec_sql(f.app.db(), "DELETE FROM backup_jobs WHERE id = " + std::to_string(f.job));
    }
  });
  fs::create_directories(f.dir / "restored" / "b.txt");  // one failure line
  const Json answer =
      f.restored({{"run_id", run}, {"target_path", f.dir / "restored"}, {"conflict", "overwrite"}});
  // The handler refers to `deleted`, which is destroyed before the fixture, so it is removed here.
  // It comes ahead of the ASSERT, which could leave the test early.
  f.app.events().unsubscribe(subscription);
  ASSERT_TRUE(deleted.load());
  EXPECT_EQ(answer["status"], "success");
  // The row outlives its job: the column is read as optional and comes back as null.
  EXPECT_EQ(answer["job_id"], nullptr);
  const Json lines = f.logs();
  ASSERT_GE(lines.size(), 2u);
  // The last two lines are the summary and the failure of b.txt. Both were written after the
  // deletion, so they carry null where the job and the run would be.
  EXPECT_EQ(lines[lines.size() - 2],
            (Json{nullptr, nullptr, "warning",
                  "Restauration terminée : 1 restauré(s), 0 conservé(s), 0 introuvable(s), 0 "
                  "altéré(s)."}));
  EXPECT_EQ(lines.back()[0], nullptr);
  EXPECT_EQ(lines.back()[2], "warning");
}

}  // namespace
}  // namespace kesto
