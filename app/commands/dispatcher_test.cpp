/*
 * Feeds raw argument text to the command table and checks how each request ends: an answer, an
 * error record or a plain refusal text. Most dispatcher tests go through `TestApp::call_raw`,
 * while the `RunCommand` test calls `run_command` directly with small handlers defined here, so
 * that each way of failing can be produced at will. The remaining tests check the strict argument
 * reader, the JSON shape of error records, and the commands that report the application's paths
 * and quit it. Tests that need application state build their own `TestApp`, so no rows, settings
 * or runs are meant to pass from one test to the next.
 */
#include "app/commands/dispatcher.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/commands/app_commands.h"
#include "app/commands/args.h"
#include "app/db/db.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::query_value;
using testing::TestApp;
using Kind = CommandOutcome::Kind;

// Each row must end as a refusal whose body is a bare JSON string, not an error record. Rows with
// a text pin the exact French wording; for the others it is enough that the text is not empty.
TEST(Dispatcher, RefusesBadRequestsWithAPlainText) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* text;  // nullptr: any text
  };
  // The rows fix several rules: command and argument names are case-sensitive, a null `payload`
  // counts as missing while a wrong type counts as unreadable, and a key given twice is refused
  // both at the top level and inside `payload`. The last row is a lone 0xFF byte, which is not
  // valid UTF-8.
  const Case cases[] = {
      {"no_such_command", "{}", "commande inconnue : no_such_command"},
      {"App_Info", "", "commande inconnue : App_Info"},
      {"", "", "commande inconnue : "},
      {"update_settings", "", "argument « payload » manquant"},
      {"update_settings", R"({"payload":null})", "argument « payload » manquant"},
      {"update_settings", R"({"Payload":{}})", "argument « payload » manquant"},
      {"update_settings", R"({"payload":5})", "argument « payload » illisible"},
      {"update_settings", R"({"payload":{"log_retention_days":-3}})", nullptr},
      {"update_settings", R"({"payload":{"log_retention_days":2.5}})", nullptr},
      {"update_settings", R"({"payload":{"theme":["dark"]}})", nullptr},
      {"update_settings", R"({"payload":{"theme":"dark","theme":"light"}})", nullptr},
      {"recent_logs", R"({"query":{"limit":-1}})", "argument « query » illisible"},
      {"recent_logs", R"({"query":{"limit":0.5}})", nullptr},
      {"app_info", "{", nullptr},
      {"app_info", R"({"a":1} {"b":2})", nullptr},
      {"app_info", R"({"a":1,})", nullptr},
      {"app_info", "[]", "arguments illisibles : un objet JSON est attendu"},
      {"app_info", "\"text\"", "arguments illisibles : un objet JSON est attendu"},
      {"app_info", "42", "arguments illisibles : un objet JSON est attendu"},
      {"app_info", R"({"a":1,"a":2})", nullptr},
      {"app_info", "\xff", nullptr},
  };
  // One application serves all rows, so the counts after the loop cover every refused request
  // together.
  TestApp app;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
    const CommandOutcome outcome = app.call_raw(c.command, c.arguments);
    EXPECT_EQ(outcome.kind, Kind::refusal);
    // ASSERT rather than EXPECT: `get<std::string>()` below throws on a body that is not a string.
    ASSERT_TRUE(outcome.body.is_string());
    if (c.text != nullptr) {
      EXPECT_EQ(outcome.body, c.text);
    } else {
      EXPECT_FALSE(outcome.body.get<std::string>().empty());
    }
  }
  // None of them touched the database.
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM app_settings"), 0);
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM backup_logs"), 0);
  // With no settings row stored, the current settings must still equal the defaults, so a refused
  // update may not leave part of its payload behind in memory either.
  EXPECT_EQ(current_settings(app.state()), AppSettings{});
}

// A top-level `null` or blank text stands for an empty object here, whereas `[]`, a string or a
// number is refused in the table above.
TEST(Dispatcher, AnEmptyBodyOrNullMeansNoArguments) {
  TestApp app;
  for (const char* arguments : {"", "  \n", "{}", "null", " { } "}) {
    EXPECT_EQ(app.call_raw("get_settings", arguments).kind, Kind::answer) << arguments;
  }
}

// `levels` arrays nested inside the argument object's key "a": levels + 1 in all.
std::string nested_arguments(size_t levels) {
  // With `levels` = 2 this gives `{"a":[[]]}`, which is three levels deep because the object
  // itself counts.
  return R"({"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(Dispatcher, RefusesArgumentsNestedDeeperThanTheLimitForEveryCommand) {
  TestApp app;
  const std::string refused = "arguments illisibles : plus de 64 niveaux d'imbrication";
  // The two sides of the limit: 63 arrays plus the object make 64 levels and pass, 64 arrays make
  // 65 and are refused.
  EXPECT_EQ(app.call_raw("app_info", nested_arguments(63)).kind, Kind::answer);
  EXPECT_EQ(app.call_raw("app_info", nested_arguments(64)).body, refused);
  // Brackets inside strings, escaped quotes included, are text.
  const std::string in_text = R"({"a":"\")" + std::string(500, '[') + R"("})";
  // The value starts with an escaped quote followed by 500 brackets. A depth count that took that
  // quote for the end of the string would count the brackets and refuse this text.
  EXPECT_EQ(app.call_raw("app_info", in_text).kind, Kind::answer);
  // A well-formed filter of 200,000 nested arrays, and the same depth left open.
  const std::string deep(200000, '[');
  const std::string filter = R"({"payload":{"name":"x","source_path":"/a","destination_path":"/b",)"
                             R"("filter":)" +
                             deep + std::string(200000, ']') + "}}";
  // The refusal must be the same whatever arguments a command expects, so the depth is judged
  // before the command reads any. The unclosed text gets the depth message too, not a syntax
  // error, so the limit is applied before the text is found to be malformed.
  for (const auto& command : command_table()) {
    if (command.name == "quit_application") {
      continue;
    }
    SCOPED_TRACE(command.name);
    EXPECT_EQ(app.call_raw(command.name, filter).body, refused);
    EXPECT_EQ(app.call_raw(command.name, deep).body, refused);
  }
}

// The three handlers below each end without an answer in a different way: an ordinary exception,
// an `ArgumentError` thrown by the argument reader, and a returned error record.
CommandResult<Json> throws_runtime_error(AppState&, const Args&) {
  throw std::runtime_error("out of range");
}
CommandResult<Json> reads_a_missing_argument(AppState&, const Args& args) {
  return Json(args.i64("jobId"));
}
CommandResult<Json> fails_with_a_record(AppState&, const Args&) {
  return tl::unexpected(CommandError::not_found("La tâche n'existe plus."));
}

// A standard exception becomes an error with code `internal` and its `what()` text in `detail`; a
// missing argument becomes a refusal; a returned record is passed on as the error body. The
// command names are only labels here, since the handler is given beside them.
TEST(RunCommand, TurnsEachKindOfEndIntoItsOutcome) {
  TestApp app;
  const Json no_arguments = Json::object();

  const CommandOutcome thrown =
      run_command(app.state(), {"boom", throws_runtime_error}, no_arguments);
  EXPECT_EQ(thrown.kind, Kind::error);
  EXPECT_EQ(thrown.body["code"], "internal");
  EXPECT_EQ(thrown.body["detail"], "out of range");

  const CommandOutcome refused =
      run_command(app.state(), {"get_backup_job", reads_a_missing_argument}, no_arguments);
  EXPECT_EQ(refused.kind, Kind::refusal);
  EXPECT_EQ(refused.body, "argument « jobId » manquant");

  const CommandOutcome failed = run_command(app.state(), {"x", fails_with_a_record}, no_arguments);
  EXPECT_EQ(failed.kind, Kind::error);
  EXPECT_EQ(failed.body.dump(), R"({"code":"not_found","message":"La tâche n'existe plus."})");
}

TEST(Dispatcher, EveryCommandOfTheTableHasAUniqueName) {
  std::set<std::string_view> names;
  for (const auto& command : command_table()) {
    // `insert` reports false in `second` when the name is already in the set, which is how a
    // duplicate shows.
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    EXPECT_NE(command.handler, nullptr) << command.name;
  }
  for (const char* name : {"app_info", "get_settings", "update_settings", "run_maintenance",
                           "quit_application", "recent_logs", "clear_logs"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

// No value is converted: `2.0` is not an integer, `"7"` is not a number and 1 would not be a
// boolean. Null and absent are alike, giving `nullopt` from an optional reader and a "manquant"
// refusal from a required one.
TEST(Args, ReadsValuesStrictly) {
  const Json object = Json::parse(R"({
      "jobId": 12, "negative": -4, "big": 9223372036854775807, "huge": 9223372036854775808,
      "fraction": 1.5, "whole": 2.0, "text": "7", "flag": true, "nothing": null,
      "max32": 4294967295, "over32": 4294967296})");
  const Args args(object);

  EXPECT_EQ(args.i64("jobId"), 12);
  EXPECT_EQ(args.i64("negative"), -4);
  EXPECT_EQ(args.i64("big"), INT64_MAX);
  EXPECT_EQ(args.u32("jobId"), 12u);
  EXPECT_EQ(args.u32("max32"), UINT32_MAX);
  EXPECT_EQ(args.optional_u32("nothing"), std::nullopt);
  EXPECT_EQ(args.optional_u32("absent"), std::nullopt);
  EXPECT_EQ(args.optional_i64("jobId"), 12);
  EXPECT_EQ(args.boolean("flag"), true);
  EXPECT_EQ(args.string("text"), "7");
  EXPECT_EQ(args.optional_string("nothing"), std::nullopt);

  // The bounds are tested one step outside: `huge` is INT64_MAX + 1 and `over32` is UINT32_MAX +
  // 1. Optional readers forgive only absence, so a value of the wrong type or sign is still
  // refused.
  const std::pair<std::function<void()>, std::string> refusals[] = {
      {[&] { args.i64("absent"); }, "argument « absent » manquant"},
      {[&] { args.i64("nothing"); }, "argument « nothing » manquant"},
      {[&] { args.i64("huge"); }, "argument « huge » invalide : entier attendu"},
      {[&] { args.i64("fraction"); }, "argument « fraction » invalide : entier attendu"},
      {[&] { args.i64("whole"); }, "argument « whole » invalide : entier attendu"},
      {[&] { args.i64("text"); }, "argument « text » invalide : entier attendu"},
      {[&] { args.u32("negative"); }, "argument « negative » invalide : entier positif attendu"},
      {[&] { args.u32("fraction"); }, "argument « fraction » invalide : entier positif attendu"},
      {[&] { args.u32("over32"); }, "argument « over32 » invalide : entier positif attendu"},
      {[&] { args.optional_u32("negative"); },
       "argument « negative » invalide : entier positif attendu"},
      {[&] { args.optional_i64("flag"); }, "argument « flag » invalide : entier attendu"},
      {[&] { args.boolean("jobId"); }, "argument « jobId » invalide : booléen attendu"},
      {[&] { args.string("jobId"); }, "argument « jobId » invalide : texte attendu"},
      {[&] { args.optional_string("flag"); }, "argument « flag » invalide : texte attendu"},
  };
  // A reader that returns normally is reported by `ADD_FAILURE`. An exception of another type is
  // not caught here and fails the test through the framework.
  for (const auto& [read, text] : refusals) {
    try {
      read();
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.text, text);
    }
  }
}

TEST(CommandError, SerialisesCodeMessageAndOnlyThenDetail) {
  const CommandError plain = CommandError::invalid_input("Nom obligatoire.");
  EXPECT_EQ(plain.to_json().dump(), R"({"code":"invalid_input","message":"Nom obligatoire."})");
  // Two keys exactly: without a detail the key is left out, not written as null.
  EXPECT_EQ(plain.to_json().size(), 2u);
  EXPECT_EQ(plain.log_text(), "Nom obligatoire.");

  // The engine's text goes into `detail` and, in brackets, into the log text, behind a fixed
  // message. The numeric code appears in neither. The dump also fixes the key order, with `detail`
  // last although it sorts before `message`.
  const CommandError database = CommandError::database(DbError{"UNIQUE constraint failed", 2067});
  EXPECT_EQ(database.to_json().dump(),
            R"({"code":"database","message":"La base de données locale a refusé l'opération.",)"
            R"("detail":"UNIQUE constraint failed"})");
  EXPECT_EQ(database.log_text(),
            "La base de données locale a refusé l'opération. (UNIQUE constraint failed)");

  EXPECT_EQ(CommandError::unusable_lock("exécutions en cours").to_json().dump(),
            R"({"code":"internal","message":"l'état interne « exécutions en cours » est )"
            R"(corrompu, redémarrez l'application"})");
}

TEST(AppInfo, AnswersTheApplicationAndItsDatabasePath) {
  testing::TempDir home;
  // The home folder is redirected before `TestApp` is built and restored after it is destroyed, so
  // the application never lives outside the temporary folder.
  testing::IsolatedHome isolated(home.path());
  TestApp app;
  const Json info = app.answer("app_info");
  EXPECT_EQ(info.dump(),
            R"({"version":"1.1.0","name":"Kesto Backup","database_path":")" +
                (home / ".local/share/com.lorvane.kesto-backup/backup_app.sqlite3").string() +
                R"(","platform":"linux"})");
  EXPECT_FALSE(
      std::filesystem::exists(home / ".local/share/com.lorvane.kesto-backup/.write_probe"));
}

TEST(AppInfo, AnswersTheErrorTextWhenNoFolderIsUsable) {
  testing::TempDir root;
  // The home is a regular file, so no folder can be created below it, whatever rights the user
  // running the test has.
  testing::write_file(root / "file", "");
  testing::IsolatedHome isolated(root / "file");
  TestApp app;
  const Json info = app.answer("app_info");
  const std::string path = info["database_path"].get<std::string>();
  // The command still answers; the reason takes the place of the path in `database_path`. Only the
  // start of the text is compared.
  EXPECT_TRUE(path.starts_with("aucun dossier de données inscriptible : création impossible de " +
                               (root / "file/.local/share/com.lorvane.kesto-backup").string()))
      << path;
}

TEST(QuitApplication, CancelsEveryRunAndAsksTheShellToExit) {
  TestApp app;
  // The test keeps the same flag that it registers for job 3, so it can see the cancellation that
  // the command makes through the registry.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(app.state().runs.try_insert(3, {flag, 7}));
  EXPECT_EQ(app.answer("quit_application"), nullptr);
  EXPECT_TRUE(flag->load());
  // Exactly one exit request, with code 0.
  EXPECT_EQ(app.shell().exit_requests(), std::vector<int>{0});
}

}  // namespace
}  // namespace kesto
