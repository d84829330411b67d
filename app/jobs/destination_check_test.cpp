/*
 * Sends job commands through a TestApp to pin down that two jobs may not share, nest or enclose
 * each other's destination. Refusals are compared with the whole answer body where the wording
 * matters, and the stored jobs are read back afterwards to show that a refusal wrote nothing.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/jobs/jobs.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

// Holds just the four required keys, so the schedule, filters and switches take the defaults of
// validation.
Json job(const std::string& name, const fs::path& source, const fs::path& destination,
         const std::string& type = "incremental") {
  return Json{{"name", name},
              {"source_path", source.string()},
              {"destination_path", destination.string()},
              {"backup_type", type}};
}

TEST(DestinationCheck, AJobsStoreIsItsOwn) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "disk" / "photos");
  // Gives the same store a second spelling that a plain comparison of texts would take for another
  // folder.
  fs::create_symlink(dir / "disk", dir / "link-to-disk");
  TestApp app;
  app.answer("create_backup_job", {{"payload", job("Photos", dir / "a", dir / "disk" / "photos")}});

  const std::string own = " : chaque tâche a besoin d'un dossier de destination à elle seule.";
  struct Case {
    fs::path destination;
    std::string message;  // empty: accepted
  };
  // The last two rows are near misses: "photos-2" starts with the text "photos" but is a sibling,
  // and "Photos" differs by case alone.
  const Case cases[] = {
      {dir / "disk" / "photos", "La tâche « Photos » sauvegarde déjà dans ce dossier" + own},
      {dir / "disk" / "photos/", "La tâche « Photos » sauvegarde déjà dans ce dossier" + own},
      {dir / "link-to-disk" / "photos",
       "La tâche « Photos » sauvegarde déjà dans ce dossier" + own},
      {dir / "disk" / "photos" / "2024",
       "Ce dossier se trouve dans la destination de la tâche « Photos »" + own},
      {dir / "disk", "Ce dossier contient la destination de la tâche « Photos »" + own},
      {dir / "disk" / "photos" / ".." / "photos",
       "La tâche « Photos » sauvegarde déjà dans ce dossier" + own},
      {dir / "disk" / "photos-2", ""},
      {dir / "disk" / "Photos", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.string());
    const CommandOutcome outcome =
        app.call("create_backup_job", {{"payload", job("Autre", dir / "b", c.destination)}});
    if (c.message.empty()) {
      EXPECT_EQ(outcome.kind, CommandOutcome::Kind::answer) << outcome.body.dump();
      // Removes the accepted job so that "Photos" is the only one the next case, and the final
      // count, can meet.
      app.answer("delete_backup_job", {{"jobId", outcome.body["id"]}});
    } else {
      EXPECT_EQ(outcome.body, (Json{{"code", "invalid_input"}, {"message", c.message}}));
    }
  }
  EXPECT_EQ(app.answer("list_backup_jobs").size(), 1u);
}

TEST(DestinationCheck, AJobMayKeepItsOwnStoreAndNotTakeAnothers) {
  TempDir dir;
  fs::create_directories(dir / "a");
  TestApp app;
  const Json first =
      app.answer("create_backup_job", {{"payload", job("Un", dir / "a", dir / "1")}});
  const Json second =
      app.answer("create_backup_job", {{"payload", job("Deux", dir / "a", dir / "2", "mirror")}});

  // Same destination as stored: the comparison has to leave out the job being updated, or no job
  // could be renamed.
  Json renamed = job("Un bis", dir / "a", dir / "1");
  EXPECT_EQ(app.answer("update_backup_job", {{"jobId", first["id"]}, {"payload", renamed}})["name"],
            "Un bis");
  const CommandOutcome taken =
      app.call("update_backup_job",
               {{"jobId", second["id"]}, {"payload", job("Deux", dir / "a", dir / "1")}});
  EXPECT_EQ(taken.body["code"], "invalid_input");
  // The row still holds its old folder, so the refusal came before the write.
  EXPECT_EQ(app.answer("get_backup_job", {{"jobId", second["id"]}})["destination_path"],
            (dir / "2").string());
}

}  // namespace
}  // namespace kesto
