/*
 * Checks the JSON form of the settings, their correction, their loading and the two commands. The
 * JSON and normalisation tests work on plain values, and the loading tests use a database in a
 * temporary folder. The command tests go through TestApp and compare up to four places that must
 * agree or stay untouched: the answer, the stored row, the record in memory and the log, along
 * with what the fake shell was asked to do. kDefaultsJson serves both as the expected text and as
 * the starting payload of most updates.
 */
#include "app/settings/settings.h"

#include <gtest/gtest.h>

#include "app/tests/test_support.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

using testing::exec_sql;
using testing::log_lines;
using testing::query_rows;
using testing::query_value;
using testing::TempDir;
using testing::TestApp;
using Kind = CommandOutcome::Kind;

// Only the filters part is generated; the other defaults are spelled out in writing order. A
// changed default, a new key or a different order in the field list therefore has to be repeated
// here.
const std::string kDefaultsJson =
    R"({"filters":)" + scan_filter_to_json(default_scan_filter()) +
    R"(,"verify_after_write":false,"always_rehash":false,"notify_on_success":true,)"
    R"("notify_on_failure":true,"scheduler_enabled":true,"log_retention_days":90,)"
    R"("catalog_retention_runs":3,"run_history_limit":200,"minimize_to_tray":true,)"
    R"("start_minimized":false,"launch_at_login":false,"confirm_quit_while_running":true,)"
    R"("theme":"system","keep_versions":true,"notify_every_success":false})";

// Gives an array of rows, each [key, value, updated_at]. The timestamp is included, so a
// before-and-after comparison also notices a row rewritten with the same value.
Json stored_row(const DbPool& pool) {
  return query_rows(pool, "SELECT key, value, updated_at FROM app_settings");
}

TEST(SettingsJson, WritesEveryKeyInItsOrder) {
  EXPECT_EQ(codec::encode(AppSettings{}).dump(), kDefaultsJson);
}

TEST(SettingsJson, ReadsKeysInAnyOrderWithDefaultsAndIgnoresUnknownKeys) {
  const auto read = settings_from_json(Json::parse(
      R"({"theme":"dark","unknown":[1,{"x":2}],"log_retention_days":30,"always_rehash":true,
          "filters":{"include_patterns":["*.jpg"]}})"));
  ASSERT_TRUE(read);
  // Starts from the defaults and sets just the keys present in the text. The filters object is
  // partial too: it names include_patterns alone, and its other fields must keep their defaults.
  AppSettings expected;
  expected.theme = "dark";
  expected.log_retention_days = 30;
  expected.always_rehash = true;
  expected.filters.include_patterns = {"*.jpg"};
  EXPECT_EQ(*read, expected);

  EXPECT_EQ(settings_from_json(Json::object()), AppSettings{});
  EXPECT_EQ(settings_from_json(Json::parse(kDefaultsJson)), AppSettings{});
}

// One bad field refuses the whole record instead of falling back to that field's default. 30.0 is
// refused although it is a whole number, because it is written as a float, and 4294967296 is one
// more than a uint32_t can hold.
TEST(SettingsJson, RefusesWrongTypes) {
  const char* cases[] = {
      R"([])",
      R"("settings")",
      R"({"verify_after_write":1})",
      R"({"verify_after_write":null})",
      R"({"log_retention_days":-1})",
      R"({"log_retention_days":1.5})",
      R"({"log_retention_days":30.0})",
      R"({"log_retention_days":"30"})",
      R"({"run_history_limit":4294967296})",
      R"({"theme":5})",
      R"({"notify_every_success":null})",
      R"({"filters":"*.tmp"})",
      R"({"filters":{"exclude_patterns":"*.tmp"}})",
      R"({"filters":{"min_size_bytes":-5}})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(settings_from_json(Json::parse(text))) << text;
  }
  // The largest unsigned 32-bit value reads (and is then corrected by the normalisation).
  EXPECT_TRUE(settings_from_json(Json::parse(R"({"run_history_limit":4294967295})")));
}

// The rows cover the limits themselves, which must pass unchanged, and the values one step outside
// them: 3651, 101 and 9 become 3650, 100 and 10. A theme differing only by a capital or a leading
// space counts as unknown and becomes "system".
TEST(NormalizeSettings, CorrectsOutOfRangeValues) {
  struct Case {
    uint32_t days, catalogs, history;
    std::string theme;
    uint32_t want_days, want_catalogs, want_history;
    std::string want_theme;
  };
  const Case cases[] = {
      {0, 1, 50000, "blue", 1, 2, 10000, "system"},
      {1, 2, 10, "dark", 1, 2, 10, "dark"},
      {3650, 100, 10000, "light", 3650, 100, 10000, "light"},
      {3651, 101, 9, "system", 3650, 100, 10, "system"},
      {UINT32_MAX, 0, 0, "Dark", 3650, 2, 10, "system"},
      {90, 3, 200, " dark", 90, 3, 200, "system"},
      {90, 3, 200, "", 90, 3, 200, "system"},
  };
  for (const auto& c : cases) {
    AppSettings in;
    in.log_retention_days = c.days;
    in.catalog_retention_runs = c.catalogs;
    in.run_history_limit = c.history;
    in.theme = c.theme;
    const AppSettings out = normalize_settings(in);
    EXPECT_EQ(out.log_retention_days, c.want_days);
    EXPECT_EQ(out.catalog_retention_runs, c.want_catalogs);
    EXPECT_EQ(out.run_history_limit, c.want_history);
    EXPECT_EQ(out.theme, c.want_theme);
  }
}

// A limit that stands alone has nothing to contradict and is kept, as are two equal limits, which
// still admit files of exactly that size.
TEST(NormalizeSettings, DropsSizeLimitsOnlyWhenTheyContradictEachOther) {
  struct Case {
    std::optional<uint64_t> min, max, want_min, want_max;
  };
  const Case cases[] = {
      {100, 10, std::nullopt, std::nullopt},
      {10, 100, 10, 100},
      {10, 10, 10, 10},
      {100, std::nullopt, 100, std::nullopt},
      {std::nullopt, 10, std::nullopt, 10},
  };
  for (const auto& c : cases) {
    AppSettings in;
    in.filters.min_size_bytes = c.min;
    in.filters.max_size_bytes = c.max;
    const AppSettings out = normalize_settings(in);
    EXPECT_EQ(out.filters.min_size_bytes, c.want_min);
    EXPECT_EQ(out.filters.max_size_bytes, c.want_max);
    // Dropping the limits must leave the rest of the filter alone.
    EXPECT_EQ(out.filters.exclude_patterns, in.filters.exclude_patterns);
  }
}

// The expected records show the three outcomes: text that cannot be parsed or decoded gives the
// plain defaults, out-of-range numbers are corrected (0 days to 1, 99999 runs to 10000), and an
// unknown key such as "colour" does not stop the others from being read.
TEST(LoadSettings, FallsBackToTheDefaultsAndLeavesTheRowAsItIs) {
  struct Case {
    const char* stored;
    AppSettings expected;
  };
  AppSettings dark;
  dark.theme = "dark";
  AppSettings corrected;
  corrected.log_retention_days = 1;
  corrected.run_history_limit = 10000;
  AppSettings without_theme;
  without_theme.notify_on_success = false;
  const Case cases[] = {
      {"not json at all", AppSettings{}},
      {"[1, 2, 3]", AppSettings{}},
      {R"({"theme":"dark"} trailing)", AppSettings{}},
      {R"({"theme":"dark","theme":"light"})", AppSettings{}},
      {R"({"log_retention_days":"90"})", AppSettings{}},
      {"", AppSettings{}},
      {R"({"theme":"dark"})", dark},
      {R"( {"log_retention_days":0,"run_history_limit":99999} )", corrected},
      {R"({"notify_on_success":false,"colour":"red"})", without_theme},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // A new folder for each case, so the insert below never meets the row of the case before.
    TempDir dir;
    DbPool pool = testing::open_test_database(dir / "backup_app.sqlite3");
    EXPECT_EQ(load_settings(pool), AppSettings{});  // no row yet
    {
      auto connection = pool.acquire();
      auto insert = (*connection)
                        ->prepare(
                            "INSERT INTO app_settings (key, value, updated_at) VALUES "
                            "('app_settings', ?, 't')");
      insert->bind(1, c.stored);
      ASSERT_TRUE(insert->run());
    }
    EXPECT_EQ(load_settings(pool), c.expected);
    // Loading corrects its own copy only: the text and the 't' timestamp must still be there as
    // inserted.
    EXPECT_EQ(stored_row(pool), Json::array({Json::array({"app_settings", c.stored, "t"})}));
  }
}

// With the table gone the query itself fails, which is a different path from a query that finds no
// row.
TEST(LoadSettings, AnUnreadableTableGivesTheDefaults) {
  TempDir dir;
  DbPool pool = testing::open_test_database(dir / "backup_app.sqlite3");
  exec_sql(pool, "DROP TABLE app_settings");
  EXPECT_EQ(load_settings(pool), AppSettings{});
}

TEST(GetSettings, AnswersTheRecordWithTheRealLoginEntryState) {
  TestApp app;
  EXPECT_EQ(app.answer("get_settings").dump(), kDefaultsJson);

  app.shell().set_login_state(true);
  EXPECT_EQ(app.answer("get_settings")["launch_at_login"], true);
  // A state that cannot be read is answered as false.
  app.shell().set_login_state(std::nullopt);
  EXPECT_EQ(app.answer("get_settings")["launch_at_login"], false);
  // Asking for the settings reads the login entry but must not switch it.
  EXPECT_TRUE(app.shell().login_changes().empty());
}

// Each value sent is outside its range, and the size limits contradict each other, so the answer
// shows the corrections; the row, the memory and a later get_settings must then agree with it.
TEST(UpdateSettings, SavesAndAnswersTheNormalisedRecord) {
  TestApp app;
  Json payload = Json::parse(kDefaultsJson);
  payload["log_retention_days"] = 0;
  payload["catalog_retention_runs"] = 1;
  payload["run_history_limit"] = 50000;
  payload["theme"] = "blue";
  payload["filters"]["min_size_bytes"] = 100;
  payload["filters"]["max_size_bytes"] = 10;

  const Json answer = app.answer("update_settings", {{"payload", payload}});
  EXPECT_EQ(answer["log_retention_days"], 1);
  EXPECT_EQ(answer["catalog_retention_runs"], 2);
  EXPECT_EQ(answer["run_history_limit"], 10000);
  EXPECT_EQ(answer["theme"], "system");
  EXPECT_EQ(answer["filters"]["min_size_bytes"], nullptr);
  EXPECT_EQ(answer["filters"]["max_size_bytes"], nullptr);

  const Json row = stored_row(app.db());
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "app_settings");
  // The texts can be equal because the login entry is off both as asked and in reality; when it
  // cannot be switched, the row and the answer differ in launch_at_login.
  EXPECT_EQ(row[0][1], answer.dump());
  EXPECT_TRUE(parse_timestamp(row[0][2].get<std::string>()));
  EXPECT_EQ(codec::encode(current_settings(app.state())), answer);
  EXPECT_EQ(app.answer("get_settings"), answer);
  EXPECT_EQ(log_lines(app.db()),
            Json::parse(R"([[null, null, "info", "Réglages généraux mis à jour."]])"));

  // A second update replaces the one row.
  payload = answer;
  payload["theme"] = "dark";
  EXPECT_EQ(app.answer("update_settings", {{"payload", payload}})["theme"], "dark");
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM app_settings"), 1);
  // The payload was copied from an answer, so it already has the encoder's key order and its dump
  // can be compared with the stored text byte for byte.
  EXPECT_EQ(query_value(app.db(), "SELECT value FROM app_settings"), payload.dump());
  EXPECT_EQ(load_settings(app.db()).theme, "dark");
}

TEST(UpdateSettings, AnInvalidPatternChangesNothing) {
  TestApp app;
  Json payload = Json::parse(kDefaultsJson);
  payload["theme"] = "dark";
  // Saves a record that differs from the defaults first, so that "unchanged" cannot be mistaken
  // for "reset to the defaults".
  const Json saved = app.answer("update_settings", {{"payload", payload}});
  const Json row_before = stored_row(app.db());
  const Json logs_before = log_lines(app.db());

  payload["theme"] = "light";
  // The two patterns with an unclosed bracket are the invalid ones; the blank one is not reported.
  // The message lists excluded patterns before included ones, hence "[abc, a[".
  payload["filters"]["exclude_patterns"] = {"*.tmp", "[abc", "  ", "ok/**"};
  payload["filters"]["include_patterns"] = {"a[", "*.jpg"};
  const CommandOutcome outcome = app.call("update_settings", {{"payload", payload}});
  EXPECT_EQ(outcome.kind, Kind::error);
  EXPECT_EQ(outcome.body.dump(),
            R"({"code":"invalid_input","message":"Motif de filtrage invalide : [abc, a["})");
  EXPECT_EQ(stored_row(app.db()), row_before);
  EXPECT_EQ(log_lines(app.db()), logs_before);
  EXPECT_EQ(codec::encode(current_settings(app.state())), saved);
}

// The text is sent raw because a Json object cannot hold one key twice. The outcome is a refusal
// with a plain string as its body, not an error record with a code, and no row is written.
TEST(UpdateSettings, ADuplicateKeyIsRefusedBeforeAnythingHappens) {
  TestApp app;
  const CommandOutcome outcome =
      app.call_raw("update_settings", R"({"payload":{"theme":"dark","theme":"light"}})");
  EXPECT_EQ(outcome.kind, Kind::refusal);
  EXPECT_TRUE(outcome.body.is_string());
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM app_settings"), 0);
  EXPECT_EQ(current_settings(app.state()), AppSettings{});
}

TEST(UpdateSettings, AlignsTheLoginEntryAndAnswersItsRealState) {
  TestApp app;
  Json payload = Json::parse(kDefaultsJson);
  payload["launch_at_login"] = true;
  EXPECT_EQ(app.answer("update_settings", {{"payload", payload}})["launch_at_login"], true);
  // The list holds one entry per attempted switch, so it shows how often the shell was called as
  // well as the value.
  EXPECT_EQ(app.shell().login_changes(), std::vector<bool>{true});

  // Already in the wanted state: nothing is switched.
  app.answer("update_settings", {{"payload", payload}});
  EXPECT_EQ(app.shell().login_changes(), std::vector<bool>{true});
  EXPECT_TRUE(app.shell().warnings().empty());
}

// The command still succeeds when the shell refuses the switch. The answer and the memory show the
// real state, false, and the reason goes to the diagnostic log.
TEST(UpdateSettings, ALoginEntryThatCannotBeChangedIsOnlyAWarning) {
  TestApp app;
  app.shell().fail_login_changes("autostart: Permission denied");
  Json payload = Json::parse(kDefaultsJson);
  payload["launch_at_login"] = true;

  const Json answer = app.answer("update_settings", {{"payload", payload}});
  EXPECT_EQ(answer["launch_at_login"], false);
  EXPECT_EQ(current_settings(app.state()).launch_at_login, false);
  // The saved record keeps what was asked for.
  EXPECT_EQ(Json::parse(query_value(app.db(), "SELECT value FROM app_settings")
                            .get<std::string>())["launch_at_login"],
            true);
  EXPECT_EQ(app.shell().warnings(),
            (std::vector<testing::FakeShell::Warning>{
                {"kesto_backup_lib::app::autostart",
                 "lancement au démarrage non appliqué: autostart: Permission denied"}}));
}

TEST(UpdateSettings, ADatabaseFailureAnswersTheDatabaseRecordAndChangesNothing) {
  TestApp app;
  exec_sql(app.db(), "DROP TABLE app_settings");
  Json payload = Json::parse(kDefaultsJson);
  payload["theme"] = "dark";
  // Asks for a login change as well, to prove that the save comes first: when it fails, the shell
  // must not have been called.
  payload["launch_at_login"] = true;
  const CommandOutcome outcome = app.call("update_settings", {{"payload", payload}});
  EXPECT_EQ(outcome.kind, Kind::error);
  EXPECT_EQ(outcome.body.dump(),
            R"({"code":"database","message":"La base de données locale a refusé l'opération.",)"
            R"("detail":"no such table: app_settings"})");
  EXPECT_EQ(current_settings(app.state()), AppSettings{});
  EXPECT_TRUE(app.shell().login_changes().empty());
  EXPECT_EQ(log_lines(app.db()), Json::array());
}

}  // namespace
}  // namespace kesto
