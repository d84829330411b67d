/*
 * Takes backup runs from their start to their end, through the run_backup command or start_run,
 * and checks the traces they leave: the run's row, its catalogue, the log, the events, the
 * notifications and the destination folder. Each test builds a BackupFixture of its own with a
 * fresh database, which is why job and run ids can be written as plain numbers counting from 1.
 * Later runs depend on what earlier ones stored, so the order of calls within a test matters.
 * While a run is active it has an entry in state().runs, which must be gone once the run is over,
 * however it ended.
 */
#include "app/runs/runs.h"

#include <gtest/gtest.h>

#include <future>

#include "app/runs/tests/backup_fixture.h"
#include "core/versions.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::BackupFixture;
using testing::EventRecorder;
using testing::exec_sql;
using testing::FakeShell;
using testing::query_rows;
using testing::query_value;
using testing::RunGate;
using testing::write_file;

// Returns the keys in the order the object yields them, so comparing with a vector checks the
// order of the fields and that none is missing or extra.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// Builds the whole payload of a "backup-progress" event, so that a comparison also fails on a
// field too many.
Json progress(int64_t job, int64_t run, uint64_t scanned, uint64_t copied, uint64_t skipped,
              uint64_t deleted, uint64_t bytes_copied, uint64_t bytes_total) {
  return {{"job_id", job},
          {"run_id", run},
          {"files_scanned", scanned},
          {"files_copied", copied},
          {"files_skipped", skipped},
          {"files_deleted", deleted},
          {"bytes_copied", bytes_copied},
          {"bytes_total", bytes_total}};
}

TEST(StartRun, ASuccessfulRunWritesItsRowCatalogueLogEventsAndNotification) {
  BackupFixture f;
  write_file(f.source / "a.txt", "hello");
  write_file(f.source / "sub" / "b.txt", "world!!");
  const int64_t job = f.create_job("Photos");
  // The recorder starts before the run, since the very first event is checked as well.
  EventRecorder recorder(f.app.events());

  const auto outcome = f.run(job);
  ASSERT_EQ(outcome.kind, CommandOutcome::Kind::answer) << outcome.body.dump();
  const Json& view = outcome.body;
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"id", "job_id", "status", "backup_type",
                                                     "trigger", "error_message", "summary"}));
  EXPECT_EQ(keys_of(view["summary"]),
            (std::vector<std::string>{"started_at", "finished_at", "files_scanned", "files_copied",
                                      "files_skipped", "files_deleted", "files_filtered",
                                      "bytes_copied", "bytes_total", "files_failed"}));
  EXPECT_EQ(view["status"], "success");
  EXPECT_EQ(view["trigger"], "manual");
  EXPECT_EQ(view["backup_type"], "incremental");
  EXPECT_EQ(view["error_message"], nullptr);
  EXPECT_EQ(view["summary"]["files_copied"], 2);
  // 5 bytes of "hello" and 7 of "world!!" make 12.
  EXPECT_EQ(view["summary"]["bytes_total"], 12);
  EXPECT_EQ(testing::read_file(f.destination / "sub" / "b.txt"), "world!!");
  const int64_t run = view["id"].get<int64_t>();

  const auto events = recorder.events();
  // Three events are certain: progress at zero, progress with the final totals, and the end. How
  // many come in between is left open, so the checks look only at the first and the last two.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "backup-progress");
  EXPECT_EQ(events.front().payload, progress(job, run, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(events[events.size() - 2].name, "backup-progress");
  EXPECT_EQ(events[events.size() - 2].payload, progress(job, run, 2, 2, 0, 0, 12, 12));
  EXPECT_EQ(events.back().name, "backup-finished");
  EXPECT_EQ(events.back().payload.dump(),
            Json({{"job_id", job}, {"run_id", run}, {"status", "success"}}).dump());

  EXPECT_EQ(query_rows(f.app.db(),
                       "SELECT status, trigger_source, files_scanned, files_copied, "
                       "bytes_copied, bytes_total FROM backup_runs"),
            (Json{{"success", "manual", 2, 2, 12, 12}}));
  // Paths are relative to the source folder, digests are 64 characters long, and a file stored for
  // the first time has version 1.
  const Json catalogue = query_rows(f.app.db(),
                                    "SELECT run_id, file_path, file_size, length(hash_blake3), "
                                    "version FROM file_catalog ORDER BY file_path");
  EXPECT_EQ(catalogue, (Json{{run, "a.txt", 5, 64, 1}, {run, "sub/b.txt", 7, 64, 1}}));
  EXPECT_EQ(
      f.logs(),
      (Json{{job, nullptr, "info", "Tâche « Photos » créée."},
            {job, run, "info", "Sauvegarde incremental démarrée (lancée manuellement)."},
            {job, run, "success",
             "Sauvegarde terminée : 2 copié(s), 0 inchangé(s), 0 supprimé(s), 0 ignoré(s)."}}));
  EXPECT_EQ(f.app.shell().notifications(),
            (std::vector<FakeShell::Notification>{
                {"Sauvegarde terminée", "Photos : 2 fichier(s) copié(s)."}}));
  // The entry of the active run must be gone, or the job could not be started again.
  EXPECT_EQ(f.app.state().runs.size(), 0u);

  // The next incremental run compares with this one: one file changed, one left alone.
  write_file(f.source / "a.txt", "hello, again");
  // a.txt grows from 5 to 12 bytes, so its size alone tells that it changed.
  const Json second = f.app.answer("run_backup", {{"jobId", job}});
  EXPECT_EQ(second["summary"]["files_copied"], 1);
  EXPECT_EQ(second["summary"]["files_skipped"], 1);
  // The new catalogue lists the skipped file too: a.txt moves to version 2 while sub/b.txt keeps
  // version 1. Each catalogue thus describes the whole backup, not just what this run copied.
  EXPECT_EQ(query_rows(f.app.db(), "SELECT file_path, version FROM file_catalog WHERE run_id = " +
                                       std::to_string(second["id"].get<int64_t>()) +
                                       " ORDER BY file_path"),
            Json::array({Json::array({"a.txt", 2}), Json::array({"sub/b.txt", 1})}));
}

TEST(StartRun, ASecondStartIsRefusedAndCancelEndsTheRun) {
  BackupFixture f;
  write_file(f.source / "a.txt", "a");
  const int64_t job = f.create_job("Photos");
  EventRecorder recorder(f.app.events());
  // The gate holds the run in flight, so that the calls below meet an active run without depending
  // on timing.
  RunGate gate(f.app.events());
  // The run needs a thread of its own: f.run returns only when the run has ended, and this one
  // stays held until the gate is released.
  auto first = std::async(std::launch::async, [&] { return f.run(job); });
  ASSERT_TRUE(gate.wait_reached());

  const auto second = f.run(job);
  EXPECT_EQ(second.body, (Json{{"code", "conflict"},
                               {"message", "Une sauvegarde de cette tâche est déjà en cours."}}));
  // The scheduler's way in meets the same refusal as the command.
  const auto scheduled = start_run(f.app.state(), job, TriggerSource::schedule);
  ASSERT_FALSE(scheduled.has_value());
  EXPECT_EQ(scheduled.error().code, "conflict");
  // One row only: neither refused start inserted a run.
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs"), 1);
  EXPECT_EQ(f.app.answer("get_backup_job", {{"jobId", job}})["is_running"], true);
  const int64_t run = query_value(f.app.db(), "SELECT id FROM backup_runs").get<int64_t>();

  // The cancel comes before the release, so the request is already there when the run goes on. The
  // other way round, the run could finish with success first.
  EXPECT_EQ(f.app.answer("cancel_backup", {{"jobId", job}}), nullptr);
  gate.release();
  const auto ended = first.get();
  ASSERT_EQ(ended.kind, CommandOutcome::Kind::error);
  EXPECT_EQ(ended.body["code"], "canceled");
  EXPECT_EQ(ended.body["message"], "Sauvegarde interrompue à votre demande.");

  EXPECT_EQ(query_rows(f.app.db(),
                       "SELECT status, error_message, finished_at IS NOT NULL, "
                       "files_filtered FROM backup_runs"),
            (Json{{"canceled", "Sauvegarde interrompue à votre demande.", 1, 0}}));
  const Json logs = f.logs();
  // Four lines: job created, run started, stop requested, run ended. The two refused starts logged
  // nothing.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[2], (Json{job, run, "info", "Arrêt demandé par l'utilisateur."}));
  EXPECT_EQ(logs[3], (Json{job, run, "info", "Sauvegarde interrompue à votre demande."}));
  EXPECT_TRUE(f.app.shell().notifications().empty());
  const auto events = recorder.events();
  EXPECT_EQ(events.back().name, "backup-finished");
  EXPECT_EQ(events.back().payload, (Json{{"job_id", job},
                                         {"run_id", run},
                                         {"status", "canceled"},
                                         {"error", "Sauvegarde interrompue à votre demande."}}));
  EXPECT_EQ(testing::read_file(f.source / "a.txt"), "a");
  // The stop came before the copy: the destination has no a.txt, and the source file is as it was.
  EXPECT_FALSE(fs::exists(f.destination / "a.txt"));

  // Once the run is over there is nothing to cancel, so the same command now answers not_found.
  EXPECT_EQ(f.app.call("cancel_backup", {{"jobId", job}}).body,
            (Json{{"code", "not_found"},
                  {"message", "Aucune sauvegarde n'est en cours pour cette tâche."}}));
  EXPECT_EQ(f.app.state().runs.size(), 0u);
}

TEST(StartRun, RefusalsLeaveNoTrace) {
  BackupFixture f;
  const int64_t job = f.create_job("Photos");
  f.app.answer("set_backup_job_enabled", {{"jobId", job}, {"enabled", false}});
  // Taken after the job is disabled, so that only lines added by the refused starts could make a
  // difference.
  const Json logs_before = f.logs();

  const auto scheduled = start_run(f.app.state(), job, TriggerSource::schedule);
  ASSERT_FALSE(scheduled.has_value());
  EXPECT_EQ(
      scheduled.error(),
      CommandError::conflict("Cette tâche est désactivée : elle ne part pas automatiquement."));
  // No job has id 77: the refusal comes before any row or log line is written.
  const auto missing = start_run(f.app.state(), 77, TriggerSource::manual);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CommandError::not_found("Cette tâche n'existe plus."));
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs"), 0);
  EXPECT_EQ(f.logs(), logs_before);

  // By hand, a disabled job runs.
  EXPECT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
}

TEST(StartRun, AnEngineErrorFailsTheRun) {
  BackupFixture f;
  const int64_t job = f.create_job("Photos", "full");
  // The source goes away after the job is created, so the job is valid and the failure comes from
  // the run itself.
  fs::remove_all(f.source);
  EventRecorder recorder(f.app.events());

  const auto outcome = f.run(job);
  ASSERT_EQ(outcome.kind, CommandOutcome::Kind::error);
  // One message, with the missing path in it, must turn up unchanged in the answer, the row, the
  // log, the notification and the final event.
  const std::string message = "Le dossier à sauvegarder est introuvable : " + f.source.string() +
                              ". Le disque est peut-être débranché.";
  EXPECT_EQ(outcome.body["code"], "source_not_found");
  EXPECT_EQ(outcome.body["message"], message);
  EXPECT_TRUE(outcome.body.contains("detail"));
  EXPECT_EQ(query_rows(f.app.db(), "SELECT status, error_message FROM backup_runs"),
            Json::array({Json::array({"failed", message})}));
  // Unlike a refused start, a run that fails has a row: its log line and its event carry run id 1.
  EXPECT_EQ(f.logs().back(), (Json{job, 1, "error", message}));
  EXPECT_EQ(f.app.shell().notifications(),
            (std::vector<FakeShell::Notification>{{"Échec de sauvegarde", "Photos : " + message}}));
  EXPECT_EQ(recorder.events().back().payload,
            (Json{{"job_id", job}, {"run_id", 1}, {"status", "failed"}, {"error", message}}));
}

TEST(StartRun, AMirrorOfASourceThatLooksUnpluggedDeletesNothing) {
  BackupFixture f;
  write_file(f.source / "a.txt", "a");
  write_file(f.source / "b.txt", "b");
  const int64_t job = f.create_job("Miroir", "mirror");
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  // The folder itself stays, only empty. A mirror that trusted this would delete both stored
  // copies.
  fs::remove(f.source / "a.txt");
  fs::remove(f.source / "b.txt");

  const auto outcome = f.run(job);
  EXPECT_EQ(outcome.body["code"], "source_unexpectedly_empty");
  // The second run is recorded as failed, and the two copies from the first are still in the
  // store.
  EXPECT_EQ(query_value(f.app.db(), "SELECT status FROM backup_runs WHERE id = 2"), "failed");
  EXPECT_TRUE(fs::exists(f.destination / "a.txt"));
  EXPECT_TRUE(fs::exists(f.destination / "b.txt"));
}

// A disk away for hours makes a failed run at every pass of the scheduler: the history limit
// drops old failures, never a run that is still a restore point.
TEST(StartRun, FailedRunsBeyondTheHistoryLimitPushNoRestorePointOut) {
  // Three restore points are kept, and ten runs of history. The jobs below make more failed runs
  // than that, to set one limit against the other.
  AppSettings settings;
  settings.catalog_retention_runs = 3;
  settings.run_history_limit = 10;
  settings.notify_on_success = false;
  BackupFixture f(settings);
  const int64_t job = f.create_job("Photos", "incremental");
  // Runs 1 to 3, each with a catalogue and so a restore point.
  for (int run = 0; run < 3; ++run) {
    write_file(f.source / "a.txt", "version " + std::to_string(run));
    f.app.answer("run_backup", {{"jobId", job}});
  }
  // Twenty failed runs without a catalogue, ids 4 to 23; the real run that follows gets id 24.
  exec_sql(f.app.db(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
           "INSERT INTO backup_runs (job_id, status, started_at) SELECT 1, 'failed', 'x' FROM n");
  write_file(f.source / "a.txt", "version 3");
  f.app.answer("run_backup", {{"jobId", job}});
  // The three newest points, the oldest of which is older than the ten newest runs.
  EXPECT_EQ(query_rows(f.app.db(), "SELECT DISTINCT run_id FROM file_catalog ORDER BY run_id"),
            (Json{{2}, {3}, {24}}));
  // The ten newest runs are 15 to 24. Runs 2 and 3 are older but still restore points, so they
  // stay too: 10 + 2 = 12. Run 1 is the point beyond the three kept, and goes.
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs"), 12);
}

// A job that becomes a mirror sweeps what it stored as an incremental job and the source has
// since lost; a file of the store that none of its restore points lists stays.
TEST(StartRun, AJobThatBecomesAMirrorSweepsWhatItStoredBefore) {
  BackupFixture f;
  write_file(f.source / "kept.txt", "k");
  write_file(f.source / "early.txt", "e");
  const int64_t job = f.create_job("Photos", "incremental");
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  // early.txt is listed by the first restore point only and late.txt by the second only, so the
  // sweep must look at more than the latest catalogue.
  fs::remove(f.source / "early.txt");
  write_file(f.source / "late.txt", "l");
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  // Put in the store by hand, so no catalogue lists it and the mirror must leave it alone.
  write_file(f.destination / "user.txt", "never stored by the job");
  fs::remove(f.source / "late.txt");
  // The same job changes type and keeps its id, so its earlier catalogues still belong to it.
  f.app.answer("update_backup_job", {{"jobId", job},
                                     {"payload",
                                      {{"name", "Photos"},
                                       {"source_path", f.source.string()},
                                       {"destination_path", f.destination.string()},
                                       {"backup_type", "mirror"}}}});

  const Json mirrored = f.app.answer("run_backup", {{"jobId", job}});
  // early.txt and late.txt. The incremental run had left early.txt in the store although the
  // source had already lost it.
  EXPECT_EQ(mirrored["summary"]["files_deleted"], 2) << mirrored;
  std::vector<std::string> tree = testing::list_tree(f.destination);
  // The swept copies are kept in the version area, which is not part of the mirrored tree.
  std::erase_if(tree, [](const std::string& path) { return in_version_area(path); });
  EXPECT_EQ(tree, (std::vector<std::string>{"kept.txt", "user.txt"}));
  // What it swept stays restorable while the points that list it are kept.
  EXPECT_EQ(held_versions(f.destination).size(), 2u);
}

// A link planted in the store where the copies of a source folder should go: nothing is written
// through it, so every copy into it fails, even for root, while the rest of the run goes on.
void block_folder(BackupFixture& f, const std::string& folder, int files) {
  // Each file written here becomes one failure, so `files` is the number of failures the caller
  // should expect.
  for (int i = 0; i < files; ++i) {
    write_file(f.source / folder / ("f" + std::to_string(i)), "x");
  }
  fs::create_directories(f.dir / "elsewhere");
  // No run has created the destination yet, and the link needs its parent folder to exist.
  fs::create_directories(f.destination);
  fs::create_directory_symlink(f.dir / "elsewhere", f.destination / folder);
}

// One file can be saved and three cannot: the run is a success with warnings, and the failures
// show in the log, the notification, the summary and the dashboard.
TEST(StartRun, FilesThatCannotBeCopiedAreWarningsAndCounted) {
  BackupFixture f;
  write_file(f.source / "ok.txt", "ok");
  block_folder(f, "blocked", 3);
  const int64_t job = f.create_job("Photos");

  const Json view = f.app.answer("run_backup", {{"jobId", job}});
  EXPECT_EQ(view["status"], "success");
  EXPECT_EQ(f.app.shell().notifications(),
            (std::vector<FakeShell::Notification>{
                {"Sauvegarde terminée avec des avertissements",
                 "Photos : 1 fichier(s) copié(s), 3 non sauvegardé(s)."}}));
  const Json warnings = query_rows(
      f.app.db(), "SELECT run_id, message FROM backup_logs WHERE level = 'warning' ORDER BY id");
  ASSERT_EQ(warnings.size(), 3u);
  // The order of the failures is not fixed, so only the start of each message is checked, up to
  // the blocked folder.
  for (const auto& line : warnings) {
    EXPECT_EQ(line[0], 1);
    EXPECT_TRUE(line[1].get<std::string>().starts_with("Fichier non sauvegardé : " +
                                                       (f.source / "blocked").string()))
        << line;
  }
  // Only ok.txt is catalogued. A file that failed must not be listed, as the catalogue would then
  // promise a copy that does not exist.
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM file_catalog"), 1);
  // Nothing was written through the link into the folder it points to.
  EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));

  // Counted in the run and asked about on the dashboard.
  EXPECT_EQ(view["summary"]["files_failed"], 3);
  const Json attention = f.app.answer("dashboard_overview")["attention"];
  ASSERT_EQ(attention.size(), 1u) << attention;
  EXPECT_EQ(attention[0]["state"], "incomplete");
  EXPECT_EQ(attention[0]["message"],
            "3 fichier(s) n'ont pas pu être sauvegardés lors de la dernière exécution.");
}

// Every file failed and nothing was kept from before: the run saved nothing and is no success.
TEST(StartRun, ARunThatSavedNothingFailsWithItsFirstFailure) {
  BackupFixture f;
  block_folder(f, "blocked", 2);
  const int64_t job = f.create_job("Photos", "full");
  EventRecorder recorder(f.app.events());

  const auto outcome = f.run(job);
  ASSERT_EQ(outcome.kind, CommandOutcome::Kind::error) << outcome.body;
  // The text is taken from the answer, not spelled out, because either of the two files may fail
  // first. The row, the notification, the event and the dashboard must then repeat that same text.
  const std::string first = outcome.body["message"].get<std::string>();
  EXPECT_TRUE(first.starts_with("Fichier non sauvegardé : " + (f.source / "blocked").string()))
      << first;
  // The row counts both failures, although its message tells only the first.
  EXPECT_EQ(query_rows(f.app.db(), "SELECT status, error_message, files_failed FROM backup_runs"),
            Json::array({Json::array({"failed", first, 2})}));
  EXPECT_EQ(f.app.shell().notifications(),
            (std::vector<FakeShell::Notification>{{"Échec de sauvegarde", "Photos : " + first}}));
  EXPECT_EQ(recorder.events().back().payload,
            (Json{{"job_id", job}, {"run_id", 1}, {"status", "failed"}, {"error", first}}));
  // Its very first run failed: the dashboard says so, with the same cause as the notice.
  const Json item = f.app.answer("dashboard_overview")["attention"][0];
  EXPECT_EQ(item["state"], "failed");
  EXPECT_EQ(item["message"], "La dernière sauvegarde a échoué : " + first);
}

TEST(StartRun, BeyondTwoHundredFailuresOneLineCountsTheRest) {
  AppSettings quiet;
  quiet.notify_on_success = false;
  BackupFixture f(quiet);
  // 250 failures against 200 detailed lines: the remaining 50 are summed up in one line.
  block_folder(f, "blocked", 250);
  // These files are saved, so the run has something to show and ends with success in spite of the
  // failures.
  for (int i = 0; i < 230; ++i) {
    write_file(f.source / "kept" / ("k" + std::to_string(i)), std::to_string(i));
  }
  const int64_t job = f.create_job("Photos");

  EXPECT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  // The pattern matches the detailed lines only; the line that counts the rest is a warning too
  // but is worded differently.
  EXPECT_EQ(query_value(f.app.db(),
                        "SELECT COUNT(*) FROM backup_logs WHERE level = 'warning' "
                        "AND message LIKE 'Fichier non sauvegardé : %'"),
            200);
  EXPECT_EQ(f.logs().back(),
            (Json{job, 1, "warning", "50 autre(s) fichier(s) en erreur, non détaillé(s)."}));
  // 230 rows: three statements (100, 100, 30) in one transaction.
  EXPECT_EQ(query_value(f.app.db(),
                        "SELECT COUNT(DISTINCT file_path) FROM file_catalog "
                        "WHERE run_id = 1 AND file_path LIKE 'kept/k%'"),
            230);
  // With notify_on_success off, a run that ends with success stays silent even when it has
  // warnings.
  EXPECT_TRUE(f.app.shell().notifications().empty());
}

// A filter that leaves nothing out of two files to save is no failure: the run ends with success,
// unlike one where every copy failed, and has no catalogue rows.
TEST(StartRun, ARunThatKeepsNoFileHasNoCatalogue) {
  BackupFixture f;
  write_file(f.source / "a.txt", "a");
  write_file(f.source / "b.txt", "b");
  const int64_t job = f.create_job("Photos");
  // The exclusion comes in through an update of the job, whose payload gives the other fields
  // again with the same values.
  Json payload = {{"name", "Photos"},
                  {"source_path", f.source.string()},
                  {"destination_path", f.destination.string()},
                  {"backup_type", "incremental"},
                  {"filters", {{"exclude_patterns", {"*.txt"}}}}};
  f.app.answer("update_backup_job", {{"jobId", job}, {"payload", payload}});

  const Json view = f.app.answer("run_backup", {{"jobId", job}});
  EXPECT_EQ(view["status"], "success");
  // Filtered files have a counter of their own, which the log line below reports as "ignoré(s)".
  EXPECT_EQ(view["summary"]["files_filtered"], 2);
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM file_catalog"), 0);
  EXPECT_EQ(f.logs().back()[3],
            "Sauvegarde terminée : 0 copié(s), 0 inchangé(s), 0 supprimé(s), 2 ignoré(s).");
}

// Sets both limits below what the code accepts, to show the floors: at least two catalogues and
// ten runs, plus the last full run whatever its age.
TEST(StartRun, RetentionKeepsTwoCataloguesTheLastFullOneAndTenRunsBesideIt) {
  AppSettings settings;
  // 0 acts as 2 for the catalogues, and 3 acts as 10 for the history.
  settings.catalog_retention_runs = 0;
  settings.run_history_limit = 3;
  settings.notify_on_success = false;
  BackupFixture f(settings);
  write_file(f.source / "a.txt", "a");
  const int64_t job = f.create_job("Photos", "full");
  // Run 1 is the only full run of this test; the job is incremental from here on.
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["id"], 1);
  Json payload = {{"name", "Photos"},
                  {"source_path", f.source.string()},
                  {"destination_path", f.destination.string()},
                  {"backup_type", "incremental"}};
  f.app.answer("update_backup_job", {{"jobId", job}, {"payload", payload}});
  // Runs 2, 3 and 4.
  for (int i = 0; i < 3; ++i) {
    f.app.answer("run_backup", {{"jobId", job}});
  }
  // The two newest catalogues are 3 and 4, and 1 is kept as the last full one; that of run 2 is
  // gone.
  EXPECT_EQ(query_rows(f.app.db(), "SELECT DISTINCT run_id FROM file_catalog ORDER BY run_id"),
            (Json{{1}, {3}, {4}}));
  // All four rows remain, although the limit asks for 3.
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM backup_runs"), 4);

  // Eight failed runs, ids 5 to 12, so the next run is 13.
  exec_sql(f.app.db(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8) "
           "INSERT INTO backup_runs (job_id, status, started_at) SELECT 1, 'failed', 'x' FROM n");
  const Json last = f.app.answer("run_backup", {{"jobId", job}});
  EXPECT_EQ(last["id"], 13);
  // Ten newest runs, and the last full one, which a differential run would take as its base.
  EXPECT_EQ(query_rows(f.app.db(), "SELECT MIN(id), MAX(id), COUNT(*) FROM backup_runs"),
            (Json{{1, 13, 11}}));

  // A large old catalogue goes too, a batch at a time.
  exec_sql(f.app.db(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12001) "
           "INSERT INTO file_catalog (run_id, file_path, file_size, modified_at, hash_blake3, "
           "version) SELECT 4, 'old/' || i, 1, '2025-01-01T00:00:00+00:00', '', 1 FROM n");
  f.app.answer("run_backup", {{"jobId", job}});
  EXPECT_EQ(query_rows(f.app.db(), "SELECT DISTINCT run_id FROM file_catalog ORDER BY run_id"),
            (Json{{1}, {13}, {14}}));
}

// Follows one leftover file through four runs. Whether a run looks for such files depends on how
// the run before it ended, so the order of the steps is the test.
TEST(StartRun, UnfinishedCopiesAreLookedForAfterARunThatDidNotEndCleanly) {
  AppSettings quiet;
  quiet.notify_on_success = false;
  BackupFixture f(quiet);
  write_file(f.source / "a.txt", "a");
  const int64_t job = f.create_job("Photos", "incremental");
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  // What a run killed in the middle of a copy leaves: its row still running, a temporary file.
  exec_sql(f.app.db(), "UPDATE backup_runs SET status = 'interrupted'");
  // The name has the form of a temporary copy: the file's name, a tag of twelve hexadecimal
  // characters, then the suffix.
  const fs::path leftover = f.destination / "b.txt.0a1b2c3d4e5f.kesto-part";
  write_file(leftover, "half");

  // Run 2 finds that run 1 did not end with success, so it looks through the store and removes the
  // file.
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  EXPECT_FALSE(fs::exists(leftover));
  // After a clean run, the store is not walked again for them.
  write_file(leftover, "half");
  // Run 3 follows a clean run and leaves the file where it is, which shows that the walk was
  // skipped.
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  EXPECT_TRUE(fs::exists(leftover));
  // A run that could not save every file may have left one: the next run looks.
  exec_sql(f.app.db(), "UPDATE backup_runs SET files_failed = 1 WHERE id = 3");
  // Run 3 still counts as a success, but one with a failed file: that alone is enough for run 4 to
  // look again.
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  EXPECT_FALSE(fs::exists(leftover));
}

TEST(StartRun, ACatalogueThatCannotBeSavedIsAWarningAndTheRunSucceeds) {
  AppSettings quiet;
  quiet.notify_on_success = false;
  BackupFixture f(quiet);
  write_file(f.source / "a.txt", "a");
  const int64_t job = f.create_job("Photos", "full");
  // The trigger aborts each insert into the catalogue and leaves the other tables alone, so the
  // run can still write its own row and its log.
  exec_sql(f.app.db(),
           "CREATE TRIGGER refuse_catalogue BEFORE INSERT ON file_catalog BEGIN SELECT "
           "RAISE(ABORT, 'file_catalog refuses rows'); END");

  EXPECT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  const Json warning =
      query_value(f.app.db(), "SELECT message FROM backup_logs WHERE level = 'warning'");
  // Only the start of the detail is fixed; after it comes the database's own text, which must name
  // the table that refused.
  EXPECT_TRUE(warning.get<std::string>().starts_with(
      "Catalogue non enregistré : la prochaine sauvegarde recopiera tout. (La base de données "
      "locale a refusé l'opération. ("))
      << warning;
  EXPECT_NE(warning.get<std::string>().find("file_catalog"), std::string::npos) << warning;
  // The success stands because the files were copied; what is lost is the list that a later run
  // would compare with.
  EXPECT_EQ(query_value(f.app.db(), "SELECT COUNT(*) FROM file_catalog"), 0);
}

// A run that cannot read its base catalogue never reaches the engine; its row is closed as failed
// rather than left "running" for ever.
TEST(StartRun, ABaseThatCannotBeReadClosesTheRunAsFailed) {
  AppSettings quiet;
  quiet.notify_on_success = false;
  BackupFixture f(quiet);
  write_file(f.source / "a.txt", "a");
  const int64_t job = f.create_job("Photos");
  // The first run must succeed, as it gives the second one a base catalogue to read.
  ASSERT_EQ(f.app.answer("run_backup", {{"jobId", job}})["status"], "success");
  // With the table under another name, reading the base fails while backup_runs and backup_logs
  // still work, so the failure itself can be recorded.
  exec_sql(f.app.db(), "ALTER TABLE file_catalog RENAME TO file_catalog_away");
  EventRecorder recorder(f.app.events());

  const auto outcome = f.run(job);
  EXPECT_EQ(outcome.body["code"], "database");
  const std::string message = "La base de données locale a refusé l'opération.";
  // The row of run 2 already existed when the read failed, so it has to be closed with a status, a
  // message and an end time.
  EXPECT_EQ(query_rows(f.app.db(),
                       "SELECT status, error_message, finished_at IS NOT NULL "
                       "FROM backup_runs WHERE id = 2"),
            Json::array({Json::array({"failed", message, 1})}));
  EXPECT_EQ(f.logs().back(), (Json{job, 2, "error", message}));
  EXPECT_EQ(recorder.events().back().payload,
            (Json{{"job_id", job}, {"run_id", 2}, {"status", "failed"}, {"error", message}}));
  // The early way out must free the job's entry too, or each later start would be refused as a
  // conflict.
  EXPECT_EQ(f.app.state().runs.size(), 0u);
}

}  // namespace
}  // namespace kesto
