/*
 * Tests folder inspection, the storage figures and the destination commands against real temporary
 * folders and a test database. Inspection and figures are called directly when a test needs a fake
 * mount table with known sizes, and through `TestApp` when the encoded answer or the refusal of
 * bad arguments matters. Rows for jobs and runs are inserted with plain SQL, so a test can set
 * states and times that the commands wouldn't produce. Several tests build on their own earlier
 * steps, so the order of statements within them matters.
 */
#include "app/destinations/destinations.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/destinations/tests/fake_volumes.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::exec_sql;
using testing::FakeVolumes;
using testing::query_value;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;

// These repeat texts that inspection.cpp keeps in its unnamed namespace, so a change of wording
// there must be made here too.
constexpr const char* kReadOnly =
    "Dossier accessible en lecture seule : la sauvegarde ne pourra rien y écrire.";
constexpr const char* kNotAFolder = "Ce chemin existe mais n'est pas un dossier.";
constexpr const char* kNotFound =
    "Dossier introuvable. Le disque externe ou le partage réseau est peut-être déconnecté.";

// Keeps the order in which the object holds its keys, so comparing the result checks the field
// order of an answer as well as its fields.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// One volume mounted at `mount_point`, 1000 bytes of which 250 are free.
FakeVolumes one_volume(const fs::path& mount_point) {
  FakeVolumes volumes;
  // A line in the format of Linux's mountinfo: 8:17 is the device's major and minor number, and
  // the major 8 is what `removable_majors` refers to below.
  volumes.table = "40 1 8:17 / " + mount_point.string() + " rw - ext4 /dev/sdb1 rw\n";
  volumes.spaces = {{mount_point.string(), {1000, 250}}};
  volumes.removable_majors = {{8, true}};
  return volumes;
}

// `exists` means "is a folder": a plain file answers false, with its own problem text. The volume
// is looked up separately from the folder, so a missing path on a mounted drive still names that
// drive.
TEST(InspectPath, AnswersForFoldersFilesAndMissingPaths) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  write_file(dir / "file.txt", "x");
  const FakeVolumes volumes = one_volume(dir.path());
  const VolumeInfo drive{dir.path().string(), "ext4", {1000, 250}, true};

  struct Case {
    std::string path;
    bool exists;
    bool writable;
    std::optional<std::string> problem;
    std::optional<VolumeInfo> volume;
  };
  // No line of the fake table covers /media/unplugged, hence no volume. In the last case the
  // system would stop reading at the NUL byte and find "folder", so the path has to be refused
  // before it gets there.
  const Case cases[] = {
      {(dir / "folder").string(), true, true, std::nullopt, drive},
      {(dir / "file.txt").string(), false, false, kNotAFolder, drive},
      {(dir / "missing").string(), false, false, kNotFound, drive},  // on a present drive
      {"/media/unplugged/backups", false, false, kNotFound, std::nullopt},
      {(dir / "folder").string() + std::string(1, '\0') + "x", false, false, kNotFound, drive},
  };
  for (const auto& c : cases) {
    const PathInspection inspection = inspect_path(c.path, volumes);
    EXPECT_EQ(inspection.path, c.path);
    EXPECT_EQ(inspection.exists, c.exists) << c.path;
    EXPECT_EQ(inspection.writable, c.writable) << c.path;
    EXPECT_EQ(inspection.problem, c.problem) << c.path;
    EXPECT_EQ(inspection.volume, c.volume) << c.path;
  }
  // The writable answer came from creating a probe file, which must be gone again.
  EXPECT_TRUE(fs::is_empty(dir / "folder"));

  // Compares the whole text, which fixes names, order and number formats at once. Used is 1000 -
  // 250 = 750 bytes, or 75.0 percent. The `problem` key stays present as null.
  const Json answer = codec::encode(inspect_path((dir / "folder").string(), volumes));
  EXPECT_EQ(answer.dump(), R"({"path":")" + (dir / "folder").string() +
                               R"(","exists":true,"writable":true,"volume":{"mount_point":")" +
                               dir.path().string() +
                               R"(","total_bytes":1000,"available_bytes":250,"used_bytes":750,)"
                               R"("used_percent":75.0,"file_system":"ext4","is_removable":true},)"
                               R"("problem":null,"entry_count":0})");
  // A volume of size 0 must give 0.0 percent and not a division by zero.
  const Json empty_volume = codec::encode(VolumeInfo{"/", "tmpfs", {0, 0}, false});
  EXPECT_EQ(empty_volume["used_percent"], 0.0);
  EXPECT_EQ(empty_volume["used_bytes"], 0);
}

// Group and others may list and enter the folder but not write, so the probe meets a permission
// error. The inspection runs as another user because the owner, or root, could write there.
TEST(InspectPath, AFolderWithoutWriteRightIsReadOnly) {
  TempDir dir;
  const fs::path folder = dir / "locked";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string answer =
      testing::run_as_nobody([&] { return codec::encode(inspect_path(folder.string())).dump(); });
  // Parsing without exceptions turns a broken answer into a value that isn't an object, so the
  // assertion below can print the raw text.
  const Json inspection = Json::parse(answer, nullptr, false);
  ASSERT_TRUE(inspection.is_object()) << answer;
  EXPECT_EQ(inspection["exists"], true);
  EXPECT_EQ(inspection["writable"], false);
  EXPECT_EQ(inspection["problem"], kReadOnly);
  EXPECT_TRUE(inspection["volume"].is_object());
  EXPECT_TRUE(fs::is_empty(folder));
}

// Covers the two things that may already bear the probe's name: a leftover file, which is reused
// and removed, and a link, which must be removed without touching its target.
TEST(InspectPath, AnExistingProbeIsEmptiedAndRemovedAndALinkNeverFollowed) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  const fs::path probe = dir / "folder" / ".kesto-write-probe";
  write_file(probe, "left over");
  EXPECT_TRUE(inspect_path((dir / "folder").string()).writable);
  EXPECT_FALSE(fs::exists(probe));

  write_file(dir / "precious.txt", "keep me");
  // Opening the link fails with ELOOP, after which `probe_write` unlinks it and tries once more.
  // That second try is why the folder still counts as writable.
  fs::create_symlink(dir / "precious.txt", probe);
  EXPECT_TRUE(inspect_path((dir / "folder").string()).writable);
  // `symlink_status` looks at the link itself, not at the file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));
  EXPECT_EQ(testing::read_file(dir / "precious.txt"), "keep me");
}

TEST(InspectPath, CountsTheEntriesOfAFolderUpToTheCap) {
  TempDir dir;
  fs::create_directories(dir / "filled" / "sub" / "deeper");
  write_file(dir / "filled" / "a.txt", "a");
  write_file(dir / "filled" / ".hidden", "h");
  write_file(dir / "filled" / ".kesto-write-probe", "left over");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "crowded");
  // The `<=` creates one file more than the cap, so an answer equal to the cap proves that
  // counting stopped there.
  for (uint64_t i = 0; i <= kEntryCountCap; ++i) {
    write_file(dir / "crowded" / std::to_string(i), "");
  }

  // Only a folder gets a count: a file or a missing path answers null rather than 0, which is kept
  // for a folder known to be empty.
  const std::pair<fs::path, std::optional<uint64_t>> cases[] = {
      {dir / "filled", 3},  // sub, a.txt and .hidden; neither the probe nor what lies deeper
      {dir / "empty", 0},
      {dir / "crowded", kEntryCountCap},
      {dir / "filled" / "a.txt", std::nullopt},
      {dir / "missing", std::nullopt},
  };
  for (const auto& [path, count] : cases) {
    EXPECT_EQ(inspect_path(path.string()).entry_count, count) << path;
  }

  // A folder that may be entered but not listed holds an unknown number of entries.
  fs::permissions(dir / "filled", fs::perms::owner_all | fs::perms::group_exec |
                                      fs::perms::others_exec | fs::perms::others_write);
  // Others have the rights to enter and write but not to read, so the lookup succeeds while
  // opening the folder for listing fails. The count then becomes null and `exists` stays true.
  const std::string answer = testing::run_as_nobody(
      [&] { return codec::encode(inspect_path((dir / "filled").string())).dump(); });
  const Json hidden = Json::parse(answer, nullptr, false);
  ASSERT_TRUE(hidden.is_object()) << answer;
  EXPECT_EQ(hidden["exists"], true);
  EXPECT_TRUE(hidden["entry_count"].is_null());
}

TEST(InspectDestinationPath, TrimsAndRefusesABlankPath) {
  TestApp app;
  // The no-break space shows that trimming covers more than ASCII blanks.
  const auto blank = app.call("inspect_destination_path", {{"path", " \t\u00a0"}});
  EXPECT_EQ(blank.kind, CommandOutcome::Kind::error);
  EXPECT_EQ(blank.body, (Json{{"code", "invalid_input"}, {"message", "Chemin vide."}}));
  const Json answer =
      app.answer("inspect_destination_path", {{"path", " " + app.folder().string() + "\n"}});
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"path", "exists", "writable", "volume",
                                                       "problem", "entry_count"}));
  EXPECT_EQ(answer["path"], app.folder().string());
  EXPECT_EQ(answer["exists"], true);
  // Without a `path` key the arguments can't be decoded, which is a refusal and not the command's
  // own `invalid_input` error.
  EXPECT_EQ(app.call("inspect_destination_path", Json::object()).kind,
            CommandOutcome::Kind::refusal);
}

// Writes the row without the checks of `create_destination`. The id serves as the name too, and
// neither a last seen time nor a volume is given.
void insert_destination(const DbPool& pool, const std::string& id, const fs::path& path) {
  exec_sql(pool, "INSERT INTO destinations (id, name, path, kind, created_at) VALUES ('" + id +
                     "', '" + id + "', '" + path.string() +
                     "', 'local', '2025-01-01T00:00:00+00:00')");
}

int64_t insert_job(const DbPool& pool, const std::string& destination) {
  exec_sql(pool,
           "INSERT INTO backup_jobs (name, source_path, destination_path, backup_type, "
           "created_at) VALUES ('j', '/src', '" +
               destination + "', 'full', '2025-01-01T00:00:00+00:00')");
  // The row just inserted has the highest id, as these tests insert their jobs one after the
  // other.
  return query_value(pool, "SELECT MAX(id) FROM backup_jobs").get<int64_t>();
}

// Registers two folders on one fake disk, then adds jobs inside and outside them, and checks that
// neither a folder nor a volume is counted twice.
TEST(StorageOverview, CountsFoldersAndEachVolumeOnce) {
  TestApp app;
  TempDir disk;
  TempDir other;
  FakeVolumes volumes;
  volumes.table = "40 1 8:17 / " + disk.path().string() + " rw - ext4 /dev/sdb1 rw\n" +
                  "41 1 8:33 / " + other.path().string() + " rw - vfat /dev/sdc1 rw\n";
  volumes.spaces = {{disk.path().string(), {1000, 250}}, {other.path().string(), {0, 0}}};

  // Calls the function directly to pass the fake volumes. The fallback to an empty overview lets
  // the test go on to its other checks after a failed read.
  auto overview = [&] {
    auto figures = storage_overview(app.db(), volumes);
    EXPECT_TRUE(figures.has_value());
    return storage_overview_json(figures.value_or(StorageOverview{}));
  };
  // The exact text also shows that `unregistered_folders` is left out, not sent as null, when the
  // list isn't asked for.
  EXPECT_EQ(overview().dump(),
            R"({"total_bytes":0,"available_bytes":0,"used_bytes":0,"used_percent":0.0,)"
            R"("destinations_online":0,"destinations_offline":0})");

  fs::create_directories(disk / "a");
  fs::create_directories(disk / "b");
  insert_destination(app.db(), "a", disk / "a");
  insert_destination(app.db(), "b", disk / "b");
  // Both folders lie on the same volume, so the total is 1000 and not 2000.
  Json figures = overview();
  EXPECT_EQ(figures["destinations_online"], 2);
  EXPECT_EQ(figures["total_bytes"], 1000);
  EXPECT_EQ(figures["available_bytes"], 250);
  EXPECT_EQ(figures["used_percent"], 75.0);

  // Jobs writing into a registered folder are counted with it, the others once per folder; a
  // missing folder brings no figures.
  insert_job(app.db(), (disk / "a").string());
  // "photos" doesn't exist, yet it isn't counted offline because the registered folder "a" covers
  // it. Only the job in the second directory adds to the offline figure below.
  insert_job(app.db(), (disk / "a" / "photos").string());
  insert_job(app.db(), (other / "missing").string());
  figures = overview();
  EXPECT_EQ(figures["destinations_online"], 2);
  EXPECT_EQ(figures["destinations_offline"], 1);
  EXPECT_EQ(figures["total_bytes"], 1000);
  EXPECT_EQ(figures["used_bytes"], 750);

  // The command uses the machine's real volumes, whose sizes the test can't know, so it only
  // checks that the total isn't zero.
  const Json answer = app.answer("storage_overview");
  EXPECT_EQ(answer["destinations_online"], 2);
  EXPECT_GT(answer["total_bytes"].get<uint64_t>(), 0u);
}

// The job inside the registered folder must not appear in the list. The two jobs sharing "loose"
// must give one entry, and the unplugged folder another.
TEST(StorageOverview, ListsTheFoldersItCountsOutsideEveryDestination) {
  TestApp app;
  TempDir disk;
  fs::create_directories(disk / "registered");
  fs::create_directories(disk / "loose");
  insert_destination(app.db(), "r", disk / "registered");
  insert_job(app.db(), (disk / "registered" / "inside").string());
  const int64_t loose = insert_job(app.db(), (disk / "loose").string());
  const int64_t twin = insert_job(app.db(), (disk / "loose").string());
  const int64_t away = insert_job(app.db(), (disk / "unplugged").string());
  // Two successes of 100 and 30 bytes, and a failed run of 999 bytes that is newer than both. If
  // failures counted, the size and the last backup time checked below would both change.
  exec_sql(app.db(),
           "INSERT INTO backup_runs (job_id, status, started_at, finished_at, bytes_total) VALUES "
           "(" +
               std::to_string(loose) +
               ", 'success', 't', '2025-03-01T10:00:00+00:00', 100), "
               "(" +
               std::to_string(twin) +
               ", 'success', 't', '2025-03-02T10:00:00+00:00', 30), "
               "(" +
               std::to_string(twin) + ", 'failed', 't', '2025-03-03T10:00:00+00:00', 999)");

  const Json answer = app.answer("storage_overview");
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"total_bytes", "available_bytes", "used_bytes",
                                      "used_percent", "destinations_online", "destinations_offline",
                                      "unregistered_folders"}));
  const Json& folders = answer["unregistered_folders"];
  ASSERT_EQ(folders.size(), 2u) << folders.dump();
  EXPECT_EQ(keys_of(folders[0]), (std::vector<std::string>{"path", "status", "job_ids",
                                                           "last_backup_at", "stored_bytes"}));
  // Every folder counted offline is either a registered destination or one of these entries.
  int offline = 0;
  // Works as a full count here because the only registered destination is present, so anything
  // offline must be in this list.
  for (const auto& folder : folders) {
    offline += folder["status"]["exists"].get<bool>() ? 0 : 1;
  }
  EXPECT_EQ(answer["destinations_offline"], offline);
  // The two online folders are "registered" and "loose". The job's folder inside "registered" adds
  // nothing.
  EXPECT_EQ(answer["destinations_online"], 2);

  // The entries are picked by path, so the test doesn't depend on their order. Both names refer
  // into `folders`, which is why comparing addresses finds the other one.
  const Json& present = folders[0]["path"] == (disk / "loose").string() ? folders[0] : folders[1];
  const Json& missing = &present == &folders[0] ? folders[1] : folders[0];
  EXPECT_EQ(present["status"]["exists"], true);
  EXPECT_EQ(present["job_ids"], Json::array({loose, twin}));
  // The end of the twin's success, which has both the higher run id and the later time of the two.
  EXPECT_EQ(present["last_backup_at"], "2025-03-02T10:00:00+00:00");
  // The latest success of each job is added up: 100 + 30 = 130.
  EXPECT_EQ(present["stored_bytes"], 130);
  EXPECT_EQ(missing["path"], (disk / "unplugged").string());
  EXPECT_EQ(missing["status"]["problem"], kNotFound);
  EXPECT_EQ(missing["job_ids"], Json::array({away}));
  EXPECT_EQ(missing["last_backup_at"], nullptr);
  // Without a successful run the size is 0, while the time above is null.
  EXPECT_EQ(missing["stored_bytes"], 0);

  // The dashboard's figures keep their shape.
  EXPECT_FALSE(app.answer("dashboard_overview")["storage"].contains("unregistered_folders"));
}

// --- registry ---

Json destination(const std::string& name, const std::string& path) {
  return {{"name", name}, {"path", path}};
}

TEST(DestinationCommands, ValidatesAndNormalisesThePayload) {
  TestApp app;
  const std::string folder = app.folder().string();
  struct Refused {
    Json payload;
    std::string message;
  };
  // The last case leaves both fields blank and expects the message about the name, so the name is
  // checked first. The wide space U+3000 counts as blank too.
  const Refused refused[] = {
      {destination(" \u3000", folder), "Donnez un nom à cette destination."},
      {destination("Disque", " \t "), "Choisissez un dossier."},
      {destination("", ""), "Donnez un nom à cette destination."},
  };
  for (const auto& c : refused) {
    const auto outcome = app.call("create_destination", {{"payload", c.payload}});
    EXPECT_EQ(outcome.body, (Json{{"code", "invalid_input"}, {"message", c.message}}))
        << c.payload.dump();
  }
  // A missing key or a wrong type is refused when the arguments are decoded, so it gives a refusal
  // and not an `invalid_input` error with a message for the user.
  const Json malformed[] = {
      Json{{"name", "x"}},
      Json{{"name", 3}, {"path", folder}},
      Json{{"name", "x"}, {"path", folder}, {"kind", 5}},
      Json::array(),
  };
  for (const auto& payload : malformed) {
    EXPECT_EQ(app.call("create_destination", {{"payload", payload}}).kind,
              CommandOutcome::Kind::refusal)
        << payload.dump();
  }
  // Neither the invalid nor the malformed payloads may leave a row behind.
  EXPECT_EQ(query_value(app.db(), "SELECT COUNT(*) FROM destinations"), 0);

  struct Kind {
    Json sent;
    std::string stored;
  };
  // The kind is trimmed and then compared with its case: " network " is accepted, while "External"
  // and the unknown "usb" fall back to "local", as null does.
  const Kind kinds[] = {{nullptr, "local"},       {"external", "external"}, {"External", "local"},
                        {" network ", "network"}, {"usb", "local"},         {"local", "local"}};
  int n = 0;
  for (const auto& c : kinds) {
    // Each round takes another folder, since a second destination at the same path would be
    // refused as a conflict. These folders don't exist on the disk, which doesn't prevent
    // registering them.
    Json payload = destination(" Disque ", " " + folder + "/" + std::to_string(n++) + " ");
    payload["kind"] = c.sent;
    // An unknown key must not make the payload malformed.
    payload["ignored"] = true;
    const Json view = app.answer("create_destination", {{"payload", payload}});
    EXPECT_EQ(view["kind"], c.stored) << c.sent.dump();
    EXPECT_EQ(view["name"], "Disque");
    // `n` was already advanced when the path was built, hence the `n - 1`.
    EXPECT_EQ(view["path"], folder + "/" + std::to_string(n - 1));
  }
}

TEST(DestinationCommands, CreateUpdateAndTheirViews) {
  TestApp app;
  const std::string present = app.folder().string();
  const std::string missing = (app.folder() / "unplugged").string();

  const Json created = app.answer("create_destination", {{"payload", destination("D", present)}});
  EXPECT_EQ(keys_of(created),
            (std::vector<std::string>{"id", "name", "path", "kind", "created_at", "last_seen_at",
                                      "status", "job_count", "last_backup_at", "stored_bytes"}));
  // The 4 opening the third group is the version of a random UUID, and 8, 9, a or b opening the
  // fourth is its variant.
  static const std::regex uuid_v4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(created["id"].get<std::string>(), uuid_v4)) << created["id"];
  EXPECT_TRUE(parse_timestamp(created["created_at"].get<std::string>()).has_value());
  // A folder found while it is being registered gets the same moment for both times, not two
  // readings of the clock.
  EXPECT_EQ(created["last_seen_at"], created["created_at"]);
  EXPECT_EQ(created["status"]["exists"], true);
  EXPECT_EQ(created["job_count"], 0);
  EXPECT_EQ(created["last_backup_at"], nullptr);
  EXPECT_EQ(created["stored_bytes"], 0);

  // A missing folder can be registered. It has no last seen time, and its status carries the
  // problem.
  const Json away = app.answer("create_destination", {{"payload", destination("E", missing)}});
  EXPECT_EQ(away["last_seen_at"], nullptr);
  EXPECT_EQ(away["status"]["problem"], kNotFound);
  EXPECT_NE(away["id"], created["id"]);

  // The path is trimmed before the duplicate check, which compares exact texts.
  const auto duplicate =
      app.call("create_destination", {{"payload", destination("Autre", present + " ")}});
  EXPECT_EQ(duplicate.body,
            (Json{{"code", "conflict"},
                  {"message", "Ce dossier est déjà enregistré sous le nom « D »."}}));
  // Paths differing only by case are different folders, so the second creation must be accepted.
  app.answer("create_destination", {{"payload", destination("P", present + "/Photos")}});
  EXPECT_EQ(
      app.call("create_destination", {{"payload", destination("p", present + "/photos")}}).kind,
      CommandOutcome::Kind::answer);

  // An update may take the path of another destination and keeps both times.
  Json changed = destination("E2", present);
  changed["kind"] = "network";
  const Json updated =
      app.answer("update_destination", {{"destinationId", away["id"]}, {"payload", changed}});
  EXPECT_EQ(updated["name"], "E2");
  EXPECT_EQ(updated["path"], present);
  EXPECT_EQ(updated["kind"], "network");
  EXPECT_EQ(updated["created_at"], away["created_at"]);
  // The folder now exists, but an update doesn't stamp it: the time stays null until a listing
  // finds the folder.
  EXPECT_EQ(updated["last_seen_at"], nullptr);
  EXPECT_EQ(updated["status"]["exists"], true);

  const Json gone = {{"code", "not_found"}, {"message", "Cette destination n'existe plus."}};
  EXPECT_EQ(app.call("update_destination", {{"destinationId", "nope"}, {"payload", changed}}).body,
            gone);
  // The id is valid here, so the error can only come from the blank name.
  EXPECT_EQ(app.call("update_destination",
                     {{"destinationId", away["id"]}, {"payload", destination("", present)}})
                .body["message"],
            "Donnez un nom à cette destination.");
  EXPECT_EQ(app.call("delete_destination", {{"destinationId", "nope"}}).body, gone);
  // Neither the changes nor the refused calls above may write to the log.
  EXPECT_EQ(testing::log_lines(app.db()), Json::array());
}

// Checks which jobs belong to a destination and which of their runs make up its figures. The jobs
// "elsewhere" and "sibling" have successful runs so that counting them by mistake would show.
TEST(DestinationCommands, FiguresOfTheJobsWritingToTheFolder) {
  TestApp app;
  const std::string folder = app.folder().string();
  const Json created = app.answer("create_destination", {{"payload", destination("D", folder)}});
  const int64_t first = insert_job(app.db(), folder);
  const int64_t second = insert_job(app.db(), folder);
  insert_job(app.db(), folder + "/./");  // the same folder written otherwise
  const int64_t beneath = insert_job(app.db(), folder + "/usb/backup");
  const int64_t elsewhere = insert_job(app.db(), "/elsewhere");
  // Shares the folder's text as a prefix without lying beneath it, so a plain prefix comparison
  // would wrongly count this job.
  const int64_t sibling = insert_job(app.db(), folder + "2");
  // `finished` goes into the statement as SQL text, so it needs its own quotes or can be the word
  // NULL.
  const auto run = [&](int64_t job, const char* status, int bytes_total, const char* finished) {
    exec_sql(app.db(),
             "INSERT INTO backup_runs (job_id, status, started_at, finished_at, "
             "bytes_total) VALUES (" +
                 std::to_string(job) + ", '" + status + "', 's', " + finished + ", " +
                 std::to_string(bytes_total) + ")");
  };
  // The order of these calls sets the run ids, and the latest success is chosen by id, so
  // reordering them changes the expected figures.
  run(first, "success", 100, "'2025-01-01T00:00:00+00:00'");
  run(first, "success", 10, "'2025-01-03T00:00:00+00:00'");
  run(second, "success", 5, "'2025-01-02T00:00:00+00:00'");
  run(first, "failed", 1000, "'2025-01-04T00:00:00+00:00'");
  run(elsewhere, "success", 7, "'2025-01-05T00:00:00+00:00'");
  run(sibling, "success", 9, "'2025-01-05T00:00:00+00:00'");
  run(beneath, "failed", 3, "'2025-01-05T00:00:00+00:00'");

  // Every job writing at or beneath the folder: a disk registered at its root protects the
  // folders that jobs write into.
  const Json view = app.answer("list_destinations")[0];
  EXPECT_EQ(view["id"], created["id"]);
  // The two jobs at the folder, the one written with "/./" and the one beneath it make 4.
  EXPECT_EQ(view["job_count"], 4);
  // 10 bytes for the first job and 5 for the second. The first job's older run of 100 is
  // superseded, and its failed run of 1000 is ignored.
  EXPECT_EQ(view["stored_bytes"], 15);
  // The latest success by run id, whatever its time.
  EXPECT_EQ(view["last_backup_at"], "2025-01-02T00:00:00+00:00");

  // A success without an end still counts as the latest one.
  run(second, "success", 1, "NULL");
  // The second job's latest success is now the run of 1 byte, so the size becomes 10 + 1 = 11. The
  // missing end shows as null instead of falling back to an earlier run's time.
  const Json after = app.answer("list_destinations")[0];
  EXPECT_EQ(after["last_backup_at"], nullptr);
  EXPECT_EQ(after["stored_bytes"], 11);
}

// Deleting is blocked by jobs, not by files: once the jobs point elsewhere it succeeds and leaves
// the folder on the disk.
TEST(DestinationCommands, DeleteIsRefusedWhileJobsWriteThere) {
  TestApp app;
  const std::string folder = app.folder().string();
  const Json created = app.answer("create_destination", {{"payload", destination("D", folder)}});
  // Two jobs, so that the number in the message is a real count.
  insert_job(app.db(), folder);
  insert_job(app.db(), folder);
  const auto refused = app.call("delete_destination", {{"destinationId", created["id"]}});
  EXPECT_EQ(
      refused.body,
      (Json{{"code", "conflict"},
            {"message",
             "2 tâche(s) sauvegardent encore vers cette destination. Modifiez-les d'abord."}}));

  exec_sql(app.db(), "UPDATE backup_jobs SET destination_path = '/other'");
  // A command without a result answers null.
  EXPECT_EQ(app.answer("delete_destination", {{"destinationId", created["id"]}}), nullptr);
  EXPECT_EQ(app.answer("list_destinations"), Json::array());
  EXPECT_TRUE(fs::exists(folder));
}

// Follows one folder from absent to present to removed. A listing returns the time stored before
// it ran and then stamps the folders it found, so each new stamp becomes visible one listing
// later.
TEST(DestinationCommands, ListingShowsWhenTheFolderWasSeenBeforeIt) {
  TestApp app;
  const fs::path folder = app.folder() / "usb";
  const Json created =
      app.answer("create_destination", {{"payload", destination("b", folder.string())}});
  app.answer("create_destination", {{"payload", destination("a", "/nowhere/a")}});
  app.answer("create_destination", {{"payload", destination("A", "/nowhere/A")}});
  EXPECT_EQ(created["last_seen_at"], nullptr);

  // Each call is a full listing and may stamp the folder, so calls can't be added or removed
  // freely below. The names sort as "A", "a", "b", which puts the watched destination third.
  auto listing = [&] {
    const Json views = app.answer("list_destinations");
    EXPECT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0]["name"], "A");
    EXPECT_EQ(views[1]["name"], "a");
    return views.size() == 3 ? views[2] : Json();
  };
  EXPECT_EQ(listing()["last_seen_at"], nullptr);  // absent: nothing stamped

  fs::create_directories(folder);
  const Json back = listing();
  EXPECT_EQ(back["status"]["exists"], true);
  EXPECT_EQ(back["last_seen_at"], nullptr);  // this listing's stamp shows next time
  const Json stored =
      query_value(app.db(), "SELECT last_seen_at FROM destinations WHERE name = 'b'");
  ASSERT_TRUE(stored.is_string());
  // Makes sure the next stamp is later than the stored one, as the comparison below requires a
  // strict increase.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Shows the stamp of the listing before, while this one writes a newer stamp to the row.
  EXPECT_EQ(listing()["last_seen_at"], stored);
  const Json newer =
      query_value(app.db(), "SELECT last_seen_at FROM destinations WHERE name = 'b'");
  // Comparing the texts is enough, as both stamps have the same format with the largest unit
  // first.
  EXPECT_GT(newer.get<std::string>(), stored.get<std::string>());

  fs::remove(folder);
  const Json unplugged = listing();
  EXPECT_EQ(unplugged["status"]["exists"], false);
  EXPECT_EQ(unplugged["last_seen_at"], newer);
  // A second listing after the removal shows that the first didn't stamp the missing folder.
  EXPECT_EQ(listing()["last_seen_at"], newer);
  // The two destinations under /nowhere were listed every time but never found.
  EXPECT_EQ(query_value(app.db(), "SELECT COUNT(*) FROM destinations WHERE last_seen_at IS NULL"),
            2);
}

}  // namespace
}  // namespace kesto
