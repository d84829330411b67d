/*
 * Checks the journal against a database that each test gets from its own TestApp. Lines are mostly
 * put in through write_log and write_log_batch, or by plain SQL where a test needs fixed times or
 * a refusing trigger. Reading and clearing go through the named commands, so argument decoding and
 * the shape of the answers are covered along with the statements. Row ids are expected to start at
 * 1 and grow with each insert, which is what makes the newest-first expectations predictable.
 */
#include "app/logs/logs.h"

#include <gtest/gtest.h>

#include "app/db/db.h"
#include "app/tests/test_support.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;
using testing::TestApp;
using Kind = CommandOutcome::Kind;

// Gives the log lines a job to point at. The first call in a test creates job 1 and the second job
// 2, the ids the tests write out by hand.
void add_job(const DbPool& pool) {
  exec_sql(pool,
           "INSERT INTO backup_jobs (name, source_path, destination_path, backup_type, created_at) "
           "VALUES ('Photos', '/src', '/dst', 'full', '2024-01-01T00:00:00+00:00')");
}

std::vector<std::string> numbered(int count, std::string_view prefix) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(std::string(prefix) + std::to_string(i));
  }
  return out;
}

// The messages of an answer, in its order.
std::vector<std::string> messages(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    out.push_back(entry["message"].get<std::string>());
  }
  return out;
}

TEST(WriteLog, InsertsOneLineWithTheTimeOfWriting) {
  TestApp app;
  add_job(app.db());
  // Taken before the write to form the lower end of a time window. The exact time cannot be
  // predicted, so the test only checks that the stored one lies between this and a later reading.
  const Instant before = now_utc();
  write_log(app.db(), 1, std::nullopt, log_level::kWarning, "Dossier introuvable.");
  write_log(app.db(), std::nullopt, std::nullopt, log_level::kInfo,
            "Réglages généraux mis à jour.");
  const Json rows =
      query_rows(app.db(), "SELECT id, job_id, run_id, level, message FROM backup_logs");
  EXPECT_EQ(rows, Json::parse(R"([[1, 1, null, "warning", "Dossier introuvable."],
                                  [2, null, null, "info", "Réglages généraux mis à jour."]])"));
  const auto written = parse_timestamp(
      query_value(app.db(), "SELECT created_at FROM backup_logs WHERE id = 1").get<std::string>());
  ASSERT_TRUE(written);
  EXPECT_GE(*written, before);
  EXPECT_LE(*written, now_utc());
}

TEST(WriteLog, SwallowsAFailedWrite) {
  TestApp app;
  // No job was added, so the database refuses a line that refers to job 42. Both writers return
  // normally all the same, and the count of 0 shows that nothing was stored.
  write_log(app.db(), 42, std::nullopt, log_level::kInfo, "job 42 does not exist");
  write_log_batch(app.db(), 42, std::nullopt, log_level::kInfo, {"a", "b"});
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM backup_logs"), 0);
}

TEST(WriteLogBatch, WritesAllLinesInOrderOrNone) {
  TestApp app;
  // An empty list must leave the table untouched.
  write_log_batch(app.db(), std::nullopt, std::nullopt, log_level::kWarning, {});
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM backup_logs"), 0);

  write_log_batch(app.db(), std::nullopt, std::nullopt, log_level::kWarning, {"a", "b", "c"});
  EXPECT_EQ(query_rows(app.db(), "SELECT level, message FROM backup_logs ORDER BY id"),
            Json::parse(R"([["warning", "a"], ["warning", "b"], ["warning", "c"]])"));

  // The third insert of the next batch is refused: the first two go as well.
  exec_sql(app.db(),
           "CREATE TRIGGER refuse_boom BEFORE INSERT ON backup_logs WHEN NEW.message = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The refused line stands third of four, so the batch has lines to undo before it and one that
  // must not be tried after it. The count stays at the 3 lines of the earlier batch.
  write_log_batch(app.db(), std::nullopt, std::nullopt, log_level::kError, {"d", "e", "boom", "f"});
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM backup_logs"), 3);

  // Nothing was left open on the connection: the next batch goes through.
  write_log_batch(app.db(), std::nullopt, std::nullopt, log_level::kError, {"g"});
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM backup_logs"), 4);
}

TEST(RecentLogs, WithoutAQueryAnswersTheNewest200) {
  TestApp app;
  write_log_batch(app.db(), std::nullopt, std::nullopt, log_level::kInfo, numbered(250, "line "));
  // Leaving the query out and sending it as null must give the same answer.
  for (const Json& arguments : {Json::object(), Json{{"query", nullptr}}}) {
    const Json entries = app.answer("recent_logs", arguments);
    ASSERT_EQ(entries.size(), 200u);
    // Of the lines numbered 0 to 249, the newest 200 run from 249 down to 50.
    EXPECT_EQ(entries.front()["message"], "line 249");
    EXPECT_EQ(entries.back()["message"], "line 50");
    for (size_t i = 1; i < entries.size(); ++i) {
      EXPECT_GT(entries[i - 1]["id"], entries[i]["id"]);
    }
  }
}

// Compares the dumped text rather than parsed values, because equal JSON values would not reveal a
// change in key order. Plain SQL fixes the times, and the run is inserted first so that the log
// line can refer to it.
TEST(RecentLogs, AnswersEntriesWithTheirKeysInOrder) {
  TestApp app;
  add_job(app.db());
  exec_sql(app.db(),
           "INSERT INTO backup_runs (job_id, status, started_at) VALUES (1, 'success', 't');"
           "INSERT INTO backup_logs (job_id, run_id, level, message, created_at) VALUES "
           "(1, 1, 'success', 'Sauvegarde terminée.', '2025-03-01T02:00:00+00:00'),"
           "(NULL, NULL, 'info', 'Réglages généraux mis à jour.', '2025-03-01T03:00:00+00:00')");
  EXPECT_EQ(
      app.answer("recent_logs").dump(),
      R"([{"id":2,"job_id":null,"run_id":null,"level":"info",)"
      R"("message":"Réglages généraux mis à jour.","created_at":"2025-03-01T03:00:00+00:00"},)"
      R"({"id":1,"job_id":1,"run_id":1,"level":"success","message":"Sauvegarde terminée.",)"
      R"("created_at":"2025-03-01T02:00:00+00:00"}])");
}

TEST(RecentLogs, FiltersByLevelJobAndSearch) {
  TestApp app;
  add_job(app.db());
  add_job(app.db());
  write_log(app.db(), 1, std::nullopt, log_level::kInfo, "Sauvegarde démarrée.");
  write_log(app.db(), 1, std::nullopt, log_level::kSuccess,
            "Sauvegarde terminée : 3 copié(s), 1 inchangé(s), 0 supprimé(s), 0 ignoré(s).");
  write_log(app.db(), 2, std::nullopt, log_level::kError, "Échec : disque plein.");
  // Stored in capitals to show that the level filter ignores case on the stored side too: the
  // search for "error" must find this line.
  write_log(app.db(), std::nullopt, std::nullopt, "ERROR", "Written in capitals.");
  write_log(app.db(), 2, std::nullopt, log_level::kSuccess,
            "Sauvegarde TERMINÉE : 0 copié(s), 4 inchangé(s), 0 supprimé(s), 0 ignoré(s).");
  write_log(app.db(), std::nullopt, std::nullopt, log_level::kWarning, "100% plein_ou_presque");

  struct Case {
    Json query;
    std::vector<std::string> expected;  // messages, newest first
  };
  const std::string done1 =
      "Sauvegarde terminée : 3 copié(s), 1 inchangé(s), 0 supprimé(s), 0 ignoré(s).";
  const std::string done2 =
      "Sauvegarde TERMINÉE : 0 copié(s), 4 inchangé(s), 0 supprimé(s), 0 ignoré(s).";
  // "ALL" finds nothing because it is lowered only after the comparison with "all", and no line
  // has that level. "TERMINÉE" finds done1 alone: the search text becomes "terminée", but SQLite's
  // lower() changes only ASCII letters and leaves the stored word of done2 as "terminÉe".
  // "sauvegarde t" stops before the accent and so finds both. Surrounding blanks are trimmed, and
  // a filter of blanks alone counts as none.
  const Case cases[] = {
      {{{"level", "ERROR"}}, {"Written in capitals.", "Échec : disque plein."}},
      {{{"level", " error\t"}}, {"Written in capitals.", "Échec : disque plein."}},
      {{{"level", "ALL"}}, {}},
      {{{"level", "all"}},
       {"100% plein_ou_presque", done2, "Written in capitals.", "Échec : disque plein.", done1,
        "Sauvegarde démarrée."}},
      {{{"level", "  "}},
       {"100% plein_ou_presque", done2, "Written in capitals.", "Échec : disque plein.", done1,
        "Sauvegarde démarrée."}},
      {{{"job_id", 1}}, {done1, "Sauvegarde démarrée."}},
      {{{"job_id", 2}, {"level", "success"}}, {done2}},
      {{{"search", "terminée"}}, {done1}},
      {{{"search", "TERMINÉE"}}, {done1}},
      {{{"search", " Terminée "}}, {done1}},
      {{{"search", "sauvegarde t"}}, {done2, done1}},
      {{{"search", "   "}},
       {"100% plein_ou_presque", done2, "Written in capitals.", "Échec : disque plein.", done1,
        "Sauvegarde démarrée."}},
      // Percent and underscore keep their wildcard meaning.
      {{{"search", "100%plein"}}, {"100% plein_ou_presque"}},
      {{{"search", "inXou"}}, {}},
      {{{"search", "d_sque"}}, {"Échec : disque plein."}},
      {{{"search", "démarrée"}, {"job_id", 2}}, {}},
      {{{"job_id", nullptr}, {"level", nullptr}, {"search", nullptr}, {"limit", nullptr}},
       {"100% plein_ou_presque", done2, "Written in capitals.", "Échec : disque plein.", done1,
        "Sauvegarde démarrée."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messages(app.answer("recent_logs", {{"query", c.query}})), c.expected)
        << c.query.dump();
  }
}

TEST(RecentLogs, ClampsTheLimit) {
  TestApp app;
  // More lines than the cap of 2000, so that a capped answer differs from one that simply ran out
  // of lines.
  write_log_batch(app.db(), std::nullopt, std::nullopt, log_level::kInfo, numbered(2100, "l"));
  // Pairs of the limit asked for and the number of lines expected. 4294967295 is the largest value
  // a uint32_t holds and is still clamped; one more is refused as a wrong shape.
  const std::pair<int64_t, size_t> cases[] = {
      {0, 1}, {1, 1}, {7, 7}, {2000, 2000}, {2001, 2000}, {100000, 2000}, {4294967295, 2000},
  };
  for (const auto& [limit, expected] : cases) {
    const Json entries = app.answer("recent_logs", {{"query", {{"limit", limit}}}});
    EXPECT_EQ(entries.size(), expected) << limit;
    // Whatever the limit, the cut falls on the old end: the newest line, number 2099, stays first.
    EXPECT_EQ(entries.front()["message"], "l2099");
  }
}

TEST(RecentLogs, PagesBackwardsFromALineWithTheSameFilters) {
  TestApp app;
  add_job(app.db());
  for (int i = 0; i < 2400; ++i) {
    // Even numbers belong to job 1 and odd ones to no job, so 1200 of the 2400 lines match and
    // every page has to skip the others.
    write_log(app.db(), i % 2 == 0 ? std::optional<int64_t>(1) : std::nullopt, std::nullopt,
              log_level::kInfo, "l" + std::to_string(i));
  }
  // Every line of the job reached in pages of 500, each page older than the last one read,
  // and a line written meanwhile does not shift the pages.
  std::vector<std::string> read;
  // Null stands for no bound, so the first page starts at the newest line.
  Json before = nullptr;
  while (true) {
    const Json page = app.answer(
        "recent_logs", {{"query", {{"job_id", 1}, {"limit", 500}, {"before_id", before}}}});
    // Written after the page was read, this line gets a higher id than any bound used later. It
    // matches the job filter, so only the bound keeps it out of the following pages.
    write_log(app.db(), 1, std::nullopt, log_level::kInfo, "written meanwhile");
    for (const Json& entry : page) {
      read.push_back(entry["message"]);
    }
    // The 1200 lines arrive as 500, 500 and 200; the short page ends the loop.
    if (page.size() < 500) {
      break;
    }
    before = page.back()["id"];
  }
  // The exact count rules out lines skipped or read twice at a page border. The newest even number
  // below 2400 is 2398.
  ASSERT_EQ(read.size(), 1200U);
  EXPECT_EQ(read.front(), "l2398");
  EXPECT_EQ(read.back(), "l0");
  // The bound is exclusive and ids start at 1, so nothing lies below it and the answer is an empty
  // array, not an error.
  EXPECT_EQ(app.answer("recent_logs", {{"query", {{"before_id", 1}}}}), Json::array());
}

TEST(RecentLogs, RefusesAQueryOfTheWrongShape) {
  TestApp app;
  // Kept as raw text because the last case repeats a key, which a JSON object built in code could
  // not hold. The others cover a query that is not an object, numbers out of range or with a
  // fraction, and values of the wrong type.
  const char* cases[] = {
      R"({"query":5})",
      R"({"query":[]})",
      R"({"query":{"limit":-1}})",
      R"({"query":{"limit":1.5}})",
      R"({"query":{"limit":4294967296}})",
      R"({"query":{"job_id":"1"}})",
      R"({"query":{"job_id":1.0}})",
      R"({"query":{"before_id":"9"}})",
      R"({"query":{"level":3}})",
      R"({"query":{"search":true}})",
      R"({"query":{"level":"info","level":"error"}})",
  };
  for (const char* arguments : cases) {
    const CommandOutcome outcome = app.call_raw("recent_logs", arguments);
    // A refusal is a different outcome from the error of a failed statement, and its body is a
    // plain string.
    EXPECT_EQ(outcome.kind, Kind::refusal) << arguments;
    EXPECT_TRUE(outcome.body.is_string()) << arguments;
  }
}

TEST(RecentLogs, LinesOfADeletedJobNoLongerAnswerToItsId) {
  TestApp app;
  add_job(app.db());
  write_log(app.db(), 1, std::nullopt, log_level::kInfo, "Tâche créée.");
  // Deleting the job keeps its log line but empties the line's job_id, so the filter no longer
  // finds it while an unfiltered read does.
  exec_sql(app.db(), "DELETE FROM backup_jobs WHERE id = 1");
  EXPECT_EQ(app.answer("recent_logs", {{"query", {{"job_id", 1}}}}), Json::array());
  EXPECT_EQ(app.answer("recent_logs")[0]["job_id"], nullptr);
}

TEST(ClearLogs, LeavesExactlyTheLineThatSaysSo) {
  TestApp app;
  write_log_batch(app.db(), std::nullopt, std::nullopt, log_level::kInfo, numbered(5, "l"));
  // The answer counts the 5 lines removed and leaves out the one written afterwards. The second
  // clearing below answers 1 because it removes that very line.
  EXPECT_EQ(app.answer("clear_logs"), 5);
  EXPECT_EQ(
      query_rows(app.db(), "SELECT job_id, run_id, level, message FROM backup_logs"),
      Json::parse(R"([[null, null, "info", "Journal vidé à la demande de l'utilisateur."]])"));
  EXPECT_EQ(app.answer("clear_logs"), 1);
}

TEST(ClearLogs, AFailureAnswersTheDatabaseRecordAndWritesNothing) {
  TestApp app;
  write_log(app.db(), std::nullopt, std::nullopt, log_level::kInfo, "kept");
  // The trigger makes the delete fail inside the database, and its message must come back as the
  // detail of the error.
  exec_sql(app.db(),
           "CREATE TRIGGER keep_all BEFORE DELETE ON backup_logs BEGIN SELECT RAISE(ABORT, "
           "'kept'); END");
  const CommandOutcome outcome = app.call("clear_logs");
  EXPECT_EQ(outcome.kind, Kind::error);
  EXPECT_EQ(outcome.body["code"], "database");
  EXPECT_EQ(outcome.body["detail"], "kept");
  // The old line is still there and no line announces a clearing, since the failure returns before
  // that write.
  EXPECT_EQ(query_rows(app.db(), "SELECT message FROM backup_logs"), Json::parse(R"([["kept"]])"));
}

}  // namespace
}  // namespace kesto
