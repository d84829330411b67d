/*
 * Checks a backup job's path from the sent payload to the stored row and back to the answered
 * view. The ValidateJob tests run the parsing and the rules without a database, DecodeJob plants
 * raw rows and loads them, and the JobCommands tests call commands by name on a TestApp, then
 * compare answers, log lines and tables. Two kinds of failure are kept apart: a payload of the
 * wrong shape is a refusal, while a broken rule is an error with a code and a message. Tests that
 * need a database start with a fresh one, so the first job has id 1, which some SQL below writes
 * literally.
 */
#include "app/jobs/jobs.h"

#include <gtest/gtest.h>

#include <string>

#include "app/db/db.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::exec_sql;
using testing::log_lines;
using testing::query_rows;
using testing::query_value;
using testing::TempDir;
using testing::TestApp;

// A source folder holding one file and a destination beside it.
struct Folders {
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir dir;
  std::string source = (dir / "source").string();
  std::string destination = (dir / "destination").string();
  // Only the source is created. The destination stays a path to nothing, and payloads that name it
  // are still accepted.
  Folders() {
    std::filesystem::create_directories(source);
    testing::write_file(dir / "source" / "a.txt", "a");
  }
};

// The smallest payload that passes: schedule, switches, filters and destination id are left out,
// so a test that doesn't set them also exercises their defaults.
Json payload(const Folders& folders, const std::string& name = "Photos") {
  return Json{{"name", name},
              {"source_path", folders.source},
              {"destination_path", folders.destination},
              {"backup_type", "incremental"}};
}

// Parses, then validates, as two separate steps. Should the parsing fail, the test is marked as
// failed but goes on with an empty request, so value_or keeps the missing value from being read.
CommandResult<JobInput> validate_json(const Json& value) {
  const auto request = save_request_from_json(value);
  EXPECT_TRUE(request.has_value()) << value.dump();
  return validate_job(request.value_or(SaveBackupJobRequest{}));
}

// Repeats whole pieces, not bytes. "é" takes two bytes in UTF-8, so 120 of them make 240 bytes,
// which tells a limit in characters from one in bytes.
std::string repeat(const std::string& piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

// Each case spoils an accepted payload and expects one exact code and message. The cases with two
// faults pin the order of the rules, since only the first failure is reported.
TEST(ValidateJob, RefusesWithTheFirstFailingRule) {
  Folders folders;
  // Never created, so the check that the source exists has to fail on it.
  const std::string missing = (folders.dir / "missing").string();
  struct Case {
    const char* what;
    Json changes;
    const char* code;
    std::string message;
  };
  // Blank includes the tab and the ideographic space U+3000. Messages quote the sent text
  // untrimmed, as in " Weekly" and " Yearly ". A missing source is reported before an unknown
  // frequency, and a blank name before a missing source. For patterns, the bad ones of both lists
  // are joined, exclusions first, and the valid "ok" is left out.
  const Case cases[] = {
      {"blank name", {{"name", " \t\u3000"}}, "invalid_input", "Donnez un nom à cette tâche."},
      {"121 characters",
       {{"name", repeat("é", 121)}},
       "invalid_input",
       "Le nom de la tâche est trop long (120 caractères maximum)."},
      {"blank source",
       {{"source_path", "  "}},
       "invalid_input",
       "Choisissez le dossier à sauvegarder."},
      {"empty destination",
       {{"destination_path", ""}},
       "invalid_input",
       "Choisissez l'emplacement où copier les fichiers."},
      {"unknown type",
       {{"backup_type", " Weekly"}},
       "invalid_input",
       "type de sauvegarde inconnu:  Weekly"},
      {"empty type", {{"backup_type", ""}}, "invalid_input", "type de sauvegarde inconnu: "},
      {"missing source",
       {{"source_path", missing}},
       "source_not_found",
       "Le dossier à sauvegarder est introuvable : " + missing +
           ". Le disque est peut-être débranché."},
      {"missing source before an unknown frequency",
       {{"source_path", missing},
        {"schedule", {{"frequency", "yearly"}, {"hour", 1}, {"minute", 0}}}},
       "source_not_found",
       "Le dossier à sauvegarder est introuvable : " + missing +
           ". Le disque est peut-être débranché."},
      {"destination inside the source",
       {{"destination_path", folders.source + "/copies"}},
       "destination_inside_source",
       "La destination se trouve à l'intérieur du dossier à sauvegarder. Elle se recopierait "
       "indéfiniment elle-même : choisissez un emplacement en dehors."},
      {"same folders",
       {{"destination_path", folders.source}},
       "same_source_and_destination",
       "La source et la destination sont le même dossier."},
      {"unknown frequency",
       {{"schedule", {{"frequency", " Yearly "}, {"hour", 1}, {"minute", 0}}}},
       "invalid_input",
       "Fréquence de planification inconnue : fréquence de planification inconnue:  Yearly "},
      {"invalid patterns",
       {{"filters", {{"exclude_patterns", {" [abc ", "ok"}}, {"include_patterns", {"***"}}}}},
       "invalid_input",
       "Motif de filtrage invalide :  [abc , ***"},
      {"blank name before a missing source",
       {{"name", ""}, {"source_path", missing}},
       "invalid_input",
       "Donnez un nom à cette tâche."},
  };
  for (const Case& c : cases) {
    Json sent = payload(folders);
    // Replaces the named keys and keeps the rest of the valid payload, so nothing but the listed
    // change can cause the failure.
    sent.update(c.changes);
    const auto result = validate_json(sent);
    // An assertion, because reading error() from a result that holds a value is undefined. It ends
    // the test at the first case that is wrongly accepted.
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().code, c.code) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
  }
}

// Covers what validation repairs instead of refusing: outer spaces, letter case, numbers beyond
// their range and optional values left out.
TEST(ValidateJob, TrimsAndNormalises) {
  Folders folders;
  // With its three spaces the name has 123 characters, yet it passes: the limit of 120 applies
  // after trimming.
  Json sent = payload(folders, "  " + repeat("é", 120) + " ");
  // The trailing no-break space U+00A0 must be trimmed too, or the path would name a folder that
  // does not exist.
  sent["source_path"] = " " + folders.source + "\u00a0";
  sent["backup_type"] = " MIRROR ";
  // An id made of blanks counts as none, not as an empty string.
  sent["destination_id"] = " \t";
  // Hour 30 becomes 23, minute 75 becomes 59 and day 0 becomes 1, but weekday 9 is dropped, not
  // moved to 6. Decoding a stored row differs here: it clamps the weekday.
  sent["schedule"] = {
      {"frequency", " Daily "}, {"hour", 30}, {"minute", 75}, {"weekday", 9}, {"day_of_month", 0}};
  const auto input = validate_json(sent);
  ASSERT_TRUE(input.has_value()) << input.error().message;
  EXPECT_EQ(input->name, repeat("é", 120));
  EXPECT_EQ(input->source_path, folders.source);
  EXPECT_EQ(input->backup_type, BackupType::mirror);
  EXPECT_EQ(input->destination_id, std::nullopt);
  EXPECT_EQ(input->schedule, (Schedule{Frequency::daily, 23, 59, std::nullopt, 1}));
  // Neither switch was sent: a job is enabled by default, but watching has to be asked for.
  EXPECT_TRUE(input->is_enabled);
  EXPECT_FALSE(input->watch_enabled);
  EXPECT_EQ(input->filters, std::nullopt);

  struct ScheduleCase {
    Json sent;
    Schedule expected;
  };
  // A null schedule means manual at 02:00, while a blank frequency means manual but keeps the hour
  // and minute sent. Fields the frequency doesn't need are kept, such as weekday 6 on a monthly
  // job or day 30 on a weekly one. Day 40 is clamped to 31; weekday 7 is dropped, and the weekly
  // job is accepted without one.
  const ScheduleCase schedules[] = {
      {nullptr, Schedule{Frequency::manual, 2, 0, std::nullopt, std::nullopt}},
      {{{"frequency", ""}, {"hour", 5}, {"minute", 6}},
       Schedule{Frequency::manual, 5, 6, std::nullopt, std::nullopt}},
      {{{"frequency", "   "}, {"hour", 5}, {"minute", 6}, {"weekday", nullptr}},
       Schedule{Frequency::manual, 5, 6, std::nullopt, std::nullopt}},
      {{{"frequency", "monthly"}, {"hour", 1}, {"minute", 2}, {"weekday", 6}, {"day_of_month", 40}},
       Schedule{Frequency::monthly, 1, 2, 6, 31}},
      {{{"frequency", "WEEKLY"}, {"hour", 0}, {"minute", 0}, {"weekday", 7}, {"day_of_month", 30}},
       Schedule{Frequency::weekly, 0, 0, std::nullopt, 30}},
  };
  for (const auto& c : schedules) {
    Json with = payload(folders);
    with["schedule"] = c.sent;
    const auto result = validate_json(with);
    ASSERT_TRUE(result.has_value()) << c.sent.dump();
    EXPECT_EQ(result->schedule, c.expected) << c.sent.dump();
  }

  // The opposite of the defaults above: each optional value is sent and must come through. The
  // destination id is trimmed, but the pattern keeps its spaces.
  Json kept = payload(folders);
  kept["destination_id"] = " d-1 ";
  kept["is_enabled"] = false;
  kept["watch_enabled"] = true;
  kept["filters"] = {{"exclude_patterns", {" *.tmp "}}};
  const auto with_filter = validate_json(kept);
  ASSERT_TRUE(with_filter.has_value());
  EXPECT_EQ(with_filter->destination_id, "d-1");
  EXPECT_FALSE(with_filter->is_enabled);
  EXPECT_TRUE(with_filter->watch_enabled);
  ASSERT_TRUE(with_filter->filters.has_value());
  EXPECT_EQ(with_filter->filters->exclude_patterns, std::vector<std::string>{" *.tmp "});
}

// A payload of the wrong shape never reaches the rules of validate_job. It is refused as a whole,
// without the code and message of an error, and no row is written.
TEST(JobCommands, MalformedPayloadsAreTheShellsRefusal) {
  TestApp app;
  Folders folders;
  const Json good = payload(folders);
  // This and the next helper change a copy, so good stays intact and each case has a single
  // defect.
  auto without = [&](const char* key) {
    Json sent = good;
    sent.erase(key);
    return sent;
  };
  auto with = [&](const char* key, Json value) {
    Json sent = good;
    sent[key] = std::move(value);
    return sent;
  };
  auto schedule = [&](Json value) { return with("schedule", std::move(value)); };
  // Covers missing keys, null or another type where text is needed, and numbers that don't fit.
  // Negative and fractional hours are refused, not clamped, and so is 4294967296, one more than 32
  // unsigned bits hold. The schedule must be an object with a frequency and an hour, and the
  // payload itself can't be an array.
  const Json refused[] = {
      without("name"),
      with("name", nullptr),
      with("source_path", 12),
      without("backup_type"),
      with("is_enabled", "yes"),
      with("destination_id", 4),
      with("filters", "*.tmp"),
      with("filters", {{"min_size_bytes", -1}}),
      schedule({{"hour", 1}, {"minute", 0}}),
      schedule({{"frequency", "daily"}, {"minute", 0}}),
      schedule({{"frequency", "daily"}, {"hour", -1}, {"minute", 0}}),
      schedule({{"frequency", "daily"}, {"hour", 1.5}, {"minute", 0}}),
      schedule({{"frequency", "daily"}, {"hour", 4294967296}, {"minute", 0}}),
      schedule({{"frequency", "daily"}, {"hour", 1}, {"minute", 0}, {"weekday", -1}}),
      schedule("daily"),
      Json::array(),
  };
  for (const Json& sent : refused) {
    const auto outcome = app.call("create_backup_job", {{"payload", sent}});
    EXPECT_EQ(outcome.kind, CommandOutcome::Kind::refusal) << sent.dump();
  }
  // The same holds for the arguments around the payload: a missing payload, a missing jobId and a
  // jobId sent as text are refused too.
  EXPECT_EQ(app.call("create_backup_job", Json::object()).kind, CommandOutcome::Kind::refusal);
  EXPECT_EQ(app.call("get_backup_job", Json::object()).kind, CommandOutcome::Kind::refusal);
  EXPECT_EQ(app.call("get_backup_job", {{"jobId", "1"}}).kind, CommandOutcome::Kind::refusal);
  EXPECT_EQ(query_value(app.db(), "SELECT COUNT(*) FROM backup_jobs"), 0);

  // The accepted side of the same borders. 4294967295 still fits 32 unsigned bits, so it gets
  // through parsing and validation clamps it to 23. A null is_enabled counts as not sent and gives
  // true, and unknown keys are ignored both in the payload and in the schedule.
  Json lenient = with("schedule", {{"frequency", "daily"},
                                   {"hour", 4294967295U},
                                   {"minute", 0},
                                   {"weekday", nullptr},
                                   {"extra", true}});
  lenient["is_enabled"] = nullptr;
  lenient["unknown"] = {1, 2};
  const Json view = app.answer("create_backup_job", {{"payload", lenient}});
  EXPECT_EQ(view["schedule"]["hour"], 23);
  EXPECT_EQ(view["is_enabled"], true);
}

// Inserts a row as an older version or another program might have left it.
int64_t insert_raw_job(TestApp& app, const std::string& values) {
  // Goes round validation on purpose, so a row can hold values that the commands would not store.
  // The thirteen values are spliced in as SQL text, in this column order and with their own
  // quotes; updated_at and destination_id are left to the table.
  exec_sql(app.db(),
           "INSERT INTO backup_jobs (name, source_path, destination_path, backup_type, "
           "is_enabled, created_at, schedule_frequency, schedule_hour, schedule_minute, "
           "schedule_weekday, schedule_day_of_month, watch_enabled, filter_json) VALUES (" +
               values + ")");
  // The row just inserted has the highest id, as nothing else adds jobs in between.
  return query_value(app.db(), "SELECT MAX(id) FROM backup_jobs").get<int64_t>();
}

// Loading must succeed whatever these columns hold: each bad value is replaced on its own, so one
// of them doesn't hide the job or spoil its other fields.
TEST(DecodeJob, RepairsStoredValuesInsteadOfRefusingThem) {
  TestApp app;
  // Traced through decode_job: 'weird' becomes full, enabled 2 reads as off, ' Weekly' is still
  // recognised, hour -5 becomes 0, minute 75 becomes 59, weekday 9 becomes 6 and day 0 becomes 1.
  const int64_t odd = insert_raw_job(
      app,
      "'n', '/s', '/d', 'weird', 2, 'x', ' Weekly', -5, 75, 9, 0, 1, '{\"skip_hidden\":true}'");
  auto job = load_job(app.db(), odd);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->backup_type, BackupType::full);
  EXPECT_FALSE(job->is_enabled);
  EXPECT_TRUE(job->watch_enabled);
  EXPECT_EQ(job->schedule, (Schedule{Frequency::weekly, 0, 59, 6, 1}));
  ASSERT_TRUE(job->filters.has_value());
  EXPECT_TRUE(job->filters->skip_hidden);
  // The stored filter names only skip_hidden; the fields it leaves out take their defaults, not
  // empty lists.
  EXPECT_EQ(job->filters->exclude_patterns, default_scan_filter().exclude_patterns);

  // The other ends of the ranges: hour 99 becomes 23, minute -1 becomes 0, weekday -3 becomes 0
  // and day 40 becomes 31. 'Mirror ' is recognised despite its case and space, 'yearly' falls back
  // to manual, and text after the closing brace voids the whole filter.
  const int64_t other = insert_raw_job(
      app, "'n', '/s', '/d', 'Mirror ', 1, 'x', 'yearly', 99, -1, -3, 40, 0, '{} trailing'");
  job = load_job(app.db(), other);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->backup_type, BackupType::mirror);
  EXPECT_TRUE(job->is_enabled);
  EXPECT_EQ(job->schedule, (Schedule{Frequency::manual, 23, 0, 0, 31}));
  EXPECT_EQ(job->filters, std::nullopt);

  // An empty object is a filter with every field at its default, which is not the same as no
  // filter. The NULL weekday and day stay absent instead of being clamped to a number.
  const int64_t empty_filter =
      insert_raw_job(app, "'n', '/s', '/d', 'full', 1, 'x', 'daily', 2, 0, NULL, NULL, 0, '{}'");
  job = load_job(app.db(), empty_filter);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->filters, default_scan_filter());
  EXPECT_EQ(job->schedule.weekday, std::nullopt);
  EXPECT_EQ(job->schedule.day_of_month, std::nullopt);

  const int64_t not_json =
      insert_raw_job(app, "'n', '/s', '/d', 'full', 1, 'x', 'daily', 2, 0, NULL, NULL, 0, 'nope'");
  EXPECT_EQ(load_job(app.db(), not_json)->filters, std::nullopt);
}

// The view writes the type and the frequency from its own tables: they must name every value as
// the stored form does, or a saved job would come back under another name.
TEST(JobView, NamesTypesAndFrequenciesAsTheyAreStored) {
  // Both lists are written out by hand, so a new type or frequency is covered only once it is
  // added here.
  for (const auto type :
       {BackupType::full, BackupType::differential, BackupType::incremental, BackupType::mirror}) {
    EXPECT_EQ(codec::encode(type), backup_type_name(type));
  }
  for (const auto frequency : {Frequency::manual, Frequency::hourly, Frequency::daily,
                               Frequency::weekly, Frequency::monthly}) {
    EXPECT_EQ(codec::encode(frequency), frequency_name(frequency));
  }
}

// Follows a job from creation through the single view and the list, and checks that the commands
// agree on it.
TEST(JobCommands, CreateGetListAndTheirView) {
  TestApp app;
  Folders folders;
  EXPECT_EQ(app.answer("list_backup_jobs"), Json::array());

  Json sent = payload(folders, " Photos ");
  sent["watch_enabled"] = true;
  sent["destination_id"] = "disk-1";
  sent["filters"] = {{"exclude_patterns", {"*.tmp"}}};
  const Json view = app.answer("create_backup_job", {{"payload", sent}});
  // Compared as a vector, so the order of the keys counts as well as their names. A field added to
  // the view has to be added here at the same place.
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "name", "source_path", "destination_path", "backup_type", "is_enabled",
                      "created_at", "updated_at", "schedule", "watch_enabled", "destination_id",
                      "filters", "next_run_at", "is_running", "is_watching"}));
  EXPECT_EQ(view["name"], "Photos");
  // insert_job reads the clock once for both columns, so they match exactly.
  EXPECT_EQ(view["created_at"], view["updated_at"]);
  EXPECT_TRUE(parse_timestamp(view["created_at"].get<std::string>()).has_value());
  // Compared as text to pin the order of the keys, and to show that an absent weekday or day is
  // written as null rather than left out.
  EXPECT_EQ(view["schedule"].dump(),
            R"({"frequency":"manual","hour":2,"minute":0,"weekday":null,"day_of_month":null})");
  EXPECT_EQ(view["watch_enabled"], true);
  EXPECT_EQ(view["is_watching"], true) << "watched as soon as it is saved with watching on";
  EXPECT_EQ(view["destination_id"], "disk-1");
  // The view shows the filter as completed by parsing, not as sent: only one list was given, and
  // the other fields carry their defaults. The expected text takes the same round trip.
  EXPECT_EQ(view["filters"].dump(),
            scan_filter_to_json(*scan_filter_from_json(sent["filters"].dump())));
  // A manual job has no slot to wait for, so the view gives null.
  EXPECT_EQ(view["next_run_at"], nullptr);
  EXPECT_EQ(view["is_running"], false);
  EXPECT_EQ(app.answer("get_backup_job", {{"jobId", view["id"]}}), view);
  // The first element is the job's id. Saving with watching on adds a second line after the one
  // for the creation.
  EXPECT_EQ(log_lines(app.db()),
            (Json{{1, nullptr, "info", "Tâche « Photos » créée."},
                  {1, nullptr, "info", "Surveillance activée sur " + folders.source + "."}}));

  for (const std::string name : {"B", "C"}) {
    Json other = payload(folders, name);
    other["destination_path"] = folders.destination + "-" + name;
    app.answer("create_backup_job", {{"payload", other}});
  }
  Json ids = Json::array();
  for (const auto& job : app.answer("list_backup_jobs")) {
    ids.push_back(job["id"]);
  }
  // Newest first, from the descending id in kSelectJobs.
  EXPECT_EQ(ids, (Json{3, 2, 1}));

  // A well-formed id without a job is an error with a body to show, in contrast to an id of the
  // wrong type, which is a refusal.
  const auto missing = app.call("get_backup_job", {{"jobId", 99}});
  EXPECT_EQ(missing.kind, CommandOutcome::Kind::error);
  EXPECT_EQ(missing.body, (Json{{"code", "not_found"}, {"message", "Cette tâche n'existe plus."}}));
}

// Takes one job through its changes and checks both each answer and the trail left in the log.
TEST(JobCommands, UpdateEnableAndDelete) {
  TestApp app;
  Folders folders;
  const Json created = app.answer("create_backup_job", {{"payload", payload(folders)}});
  const int64_t id = created["id"].get<int64_t>();

  Json changed = payload(folders, "Photos 2");
  changed["backup_type"] = "full";
  const Json updated = app.answer("update_backup_job", {{"jobId", id}, {"payload", changed}});
  EXPECT_EQ(updated["name"], "Photos 2");
  EXPECT_EQ(updated["backup_type"], "full");
  EXPECT_EQ(updated["created_at"], created["created_at"]);
  // Equality is allowed, since creation and update may fall on the same clock reading.
  EXPECT_GE(updated["updated_at"].get<std::string>(), created["updated_at"].get<std::string>());

  EXPECT_EQ(app.answer("set_backup_job_enabled", {{"jobId", id}, {"enabled", false}})["is_enabled"],
            false);
  EXPECT_EQ(app.answer("set_backup_job_enabled", {{"jobId", id}, {"enabled", true}})["is_enabled"],
            true);

  // Three commands that change a job must give the same answer for an id that doesn't exist,
  // although deletion gets there from a row count and not through one_job_changed.
  const Json gone = {{"code", "not_found"}, {"message", "Cette tâche n'existe plus."}};
  EXPECT_EQ(app.call("update_backup_job", {{"jobId", 42}, {"payload", changed}}).body, gone);
  EXPECT_EQ(app.call("set_backup_job_enabled", {{"jobId", 42}, {"enabled", true}}).body, gone);
  EXPECT_EQ(app.call("delete_backup_job", {{"jobId", 42}}).body, gone);

  // Gives the job a run, so the count further down shows that deleting a job removes its runs as
  // well. The literal 1 is the id of the first job in this fresh database.
  exec_sql(app.db(),
           "INSERT INTO backup_runs (job_id, status, started_at) VALUES (1, 'success', 'x')");
  EXPECT_EQ(app.answer("delete_backup_job", {{"jobId", id}}), nullptr);
  EXPECT_EQ(app.call("get_backup_job", {{"jobId", id}}).body, gone);
  EXPECT_EQ(query_value(app.db(), "SELECT COUNT(*) FROM backup_runs"), 0);
  // The log outlives the job: its lines stay, but their first element, the job's id while it
  // existed, is now null. The lines of the refused calls on job 42 do not appear.
  EXPECT_EQ(
      log_lines(app.db()),
      (Json{{nullptr, nullptr, "info", "Tâche « Photos » créée."},
            {nullptr, nullptr, "info", "Tâche « Photos 2 » modifiée."},
            {nullptr, nullptr, "info", "Tâche désactivée : elle ne partira plus automatiquement."},
            {nullptr, nullptr, "info", "Tâche activée."},
            {nullptr, nullptr, "info", "Tâche « Photos 2 » supprimée."}}));
}

// Changing and deleting are refused during a run, while the enabled switch stays usable and
// doesn't end the run.
TEST(JobCommands, ARunningJobCannotBeChangedOrDeletedButCanBeSwitched) {
  TestApp app;
  Folders folders;
  const int64_t id =
      app.answer("create_backup_job", {{"payload", payload(folders)}})["id"].get<int64_t>();
  // Registers a run by hand, with a flag set to false, so the job counts as running for as long as
  // the test needs without a real backup.
  ASSERT_TRUE(app.state().runs.try_insert(id, {std::make_shared<std::atomic<bool>>(false), 0}));

  // The empty name would fail validation, yet the answer expected is the conflict: whether the job
  // is running is checked before its payload.
  Json invalid = payload(folders, "");
  const auto update = app.call("update_backup_job", {{"jobId", id}, {"payload", invalid}});
  EXPECT_EQ(update.body, (Json{{"code", "conflict"},
                               {"message",
                                "Cette tâche est en cours d'exécution : arrêtez-la "
                                "avant de la modifier."}}));
  const auto removal = app.call("delete_backup_job", {{"jobId", id}});
  EXPECT_EQ(removal.body, (Json{{"code", "conflict"},
                                {"message",
                                 "Cette tâche est en cours d'exécution : arrêtez-la "
                                 "avant de la supprimer."}}));
  const Json view = app.answer("set_backup_job_enabled", {{"jobId", id}, {"enabled", false}});
  EXPECT_EQ(view["is_running"], true);
  EXPECT_EQ(view["is_enabled"], false);
  EXPECT_EQ(app.answer("list_backup_jobs")[0]["is_running"], true);
  // Nothing else ends the run registered by hand. The view turns idle at once, because is_running
  // comes from this registry and not from the row.
  app.state().runs.remove(id);
  EXPECT_EQ(app.answer("get_backup_job", {{"jobId", id}})["is_running"], false);
}

// A job held while a change of it is written is not running: it shows idle, counts for no quit
// warning, has nothing to stop, and a run or another change of it is refused with its own text.
TEST(JobCommands, AJobBeingChangedIsHeldButNotRunning) {
  TestApp app;
  Folders folders;
  const int64_t id =
      app.answer("create_backup_job", {{"payload", payload(folders)}})["id"].get<int64_t>();
  // Takes the same hold that a change of the job would, and keeps it, so that the calls below meet
  // a change still in progress.
  ASSERT_TRUE(app.state().runs.try_hold_for_edit(id));

  EXPECT_EQ(app.answer("get_backup_job", {{"jobId", id}})["is_running"], false);
  EXPECT_EQ(app.answer("dashboard_overview")["running_job_ids"], Json::array());
  // The held job has an entry, but size() leaves it out.
  EXPECT_EQ(app.state().runs.size(), 0u);
  EXPECT_EQ(app.call("cancel_backup", {{"jobId", id}}).body["code"], "not_found");
  // This text and the one for the deletion below differ by one word, "déjà", so each refusal is
  // checked in full.
  EXPECT_EQ(
      app.call("run_backup", {{"jobId", id}}).body,
      (Json{{"code", "conflict"},
            {"message", "Cette tâche est en cours de modification : réessayez dans un instant."}}));
  EXPECT_EQ(app.call("delete_backup_job", {{"jobId", id}}).body,
            (Json{{"code", "conflict"},
                  {"message",
                   "Cette tâche est déjà en cours de modification : réessayez dans un instant."}}));
  // The refused run must not leave a row behind.
  EXPECT_EQ(query_value(app.db(), "SELECT COUNT(*) FROM backup_runs"), 0);

  // Once the hold is released the job runs normally, which shows that the refusals came from the
  // hold alone.
  app.state().runs.remove(id);
  EXPECT_EQ(app.answer("run_backup", {{"jobId", id}})["status"], "success");
}

// The instant of a local wall-clock time in the machine's zone (the earlier one when it repeats).
Instant local_instant(date::local_days day, std::chrono::minutes time) {
  const auto local = date::local_time<std::chrono::nanoseconds>(day + time);
  // Without a choice, make_zoned throws for a local time that occurs twice or is skipped when the
  // clocks change. With earliest, the test gets an instant in any zone it is run in.
  return date::make_zoned(local_zone(), local, date::choose::earliest).get_sys_time();
}

// The user's TZ, when it names a zone, places the slots: 02:00 in Tokyo is 17:00 UTC.
TEST(JobCommands, NextRunAtIsReadInTheZoneThatTzNames) {
  // Declared before the app, so the zone is set when the app starts and is restored only after the
  // app is gone.
  testing::ScopedEnv tokyo("TZ", "Asia/Tokyo");
  TestApp app;
  Folders folders;
  Json sent = payload(folders);
  sent["schedule"] = {{"frequency", "daily"}, {"hour", 2}, {"minute", 0}};
  const int64_t id = app.answer("create_backup_job", {{"payload", sent}})["id"].get<int64_t>();
  // 16:59 UTC is 01:59 in Tokyo on 11 June, one minute before the slot. The next run is therefore
  // at 17:00 UTC, still 10 June in UTC; a slot read as UTC would give 02:00 on the 11th.
  exec_sql(app.db(), "UPDATE backup_jobs SET created_at = '2025-06-10T16:59:00+00:00'");
  EXPECT_EQ(app.answer("get_backup_job", {{"jobId", id}})["next_run_at"],
            "2025-06-10T17:00:00+00:00");
}

// The next slot is counted from the end of the last success or, without one, from the creation of
// the job; if that can't be read either, from the present.
TEST(JobCommands, NextRunAtFollowsTheLastSuccessfulRun) {
  TestApp app;
  Folders folders;
  Json sent = payload(folders);
  sent["schedule"] = {{"frequency", "daily"}, {"hour", 2}, {"minute", 0}};
  const int64_t id = app.answer("create_backup_job", {{"payload", sent}})["id"].get<int64_t>();

  const date::local_days day{date::year{2025} / 6 / 10};
  // One minute past midnight, so that the slot at 02:00 on the same day is still ahead of the
  // creation.
  const std::string just_after_midnight =
      format_timestamp(local_instant(day, std::chrono::minutes(1)));
  exec_sql(app.db(), "UPDATE backup_jobs SET created_at = '" + just_after_midnight + "'");
  // Reads the view afresh on each call, since the rows are changed between calls. Taking it as a
  // string also makes a null next_run_at fail the test.
  auto next = [&] {
    return app.answer("get_backup_job", {{"jobId", id}})["next_run_at"].get<std::string>();
  };
  EXPECT_EQ(next(), format_timestamp(local_instant(day, std::chrono::hours(2))));

  // The latest success by id, not by time; failed runs and runs without an end do not count.
  const std::string ended =
      format_timestamp(local_instant(day + date::days(3), std::chrono::hours(5)));
  // Ends on 19 June, after the 13 June of the other success, but is inserted first and so has the
  // lower id.
  const std::string later =
      format_timestamp(local_instant(day + date::days(9), std::chrono::hours(5)));
  // Of the four runs, the second must win: it ends on 13 June at 05:00, after that day's slot, so
  // the next one is 14 June at 02:00. Choosing by time, or counting the failed run, would give 20
  // June instead.
  exec_sql(app.db(),
           "INSERT INTO backup_runs (job_id, status, started_at, finished_at) VALUES "
           "(1, 'success', 'x', '" +
               later + "'), (1, 'success', 'x', '" + ended +
               "'), "
               "(1, 'failed', 'x', '" +
               later + "'), (1, 'success', 'x', NULL)");
  EXPECT_EQ(next(), format_timestamp(local_instant(day + date::days(4), std::chrono::hours(2))));

  // Switching the job off doesn't clear the time: the view still shows the slot it would have.
  app.answer("set_backup_job_enabled", {{"jobId", id}, {"enabled", false}});
  EXPECT_EQ(next(), format_timestamp(local_instant(day + date::days(4), std::chrono::hours(2))));

  // Removes both starting points: no run is left, and the creation time can't be parsed.
  exec_sql(app.db(), "DELETE FROM backup_runs; UPDATE backup_jobs SET created_at = 'garbage'");
  // Taken before the view is asked for, so the slot computed from a slightly later present must
  // lie after it.
  const Instant before = now_utc();
  const auto from_now = parse_timestamp(next());
  ASSERT_TRUE(from_now.has_value());
  EXPECT_GT(*from_now, before);
  // 25 hours rather than 24, because the day on which the clocks go back by an hour is that long.
  EXPECT_LE(*from_now, before + std::chrono::hours(25));
}

}  // namespace
}  // namespace kesto
