// The real kesto-backup-web binary against a hostile local program: oversized and deeply nested
// bodies, requests without a body, thousands of mistyped argument objects for every command, and
// requests without the token or from another site.
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/commands/dispatcher.h"
#include "app/db/db.h"
#include "app/tests/test_support.h"
#include "shell/web/web_process_test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::EventStream;
using testing::kWebDatabaseSuffix;
using testing::query_rows;
using testing::RawConnection;
using testing::TempDir;
using testing::WebProcess;

// Sends a new server process, one per test, input that a well-behaved interface would not send,
// and checks both the answers and that the process still works. Requests that need exact bytes go
// through a RawConnection: head() builds the request line and headers, and token_header() supplies
// the credential. Generated bodies come from mistyped_arguments(), which draws on
// hostile_values(), and stored_records() reads the database before and after them so the two can
// be compared. The last test turns to the token, Host, Origin and listening address.
class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output(); }

  // extra_headers holds whole lines, each ending in CRLF, because the CRLF added after it is the
  // empty line that ends the headers. A body, if there is one, is appended by the caller.
  std::string head(const std::string& command, const std::string& extra_headers) const {
    return "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.port()) +
           "\r\n" + extra_headers + "\r\n";
  }
  std::string token_header() const { return "X-Kesto-Token: " + web.token() + "\r\n"; }

  // The ASSERT leaves only this method, not the calling test; it is there so that info is not
  // dereferenced when no answer came.
  void expect_alive() const {
    const auto info = web.call("app_info");
    ASSERT_TRUE(info) << web.error_output();
    EXPECT_EQ(info->status, 200);
  }

  TempDir home;
  WebProcess web{home.path()};
};

TEST_F(HostileInput, RefusesBodiesBeyondTheCapWithAndWithoutTheToken) {
  for (const std::string& token : {token_header(), std::string()}) {
    SCOPED_TRACE(token.empty() ? "without the token" : "with the token");
    // Declared 200 MB: refused from the headers, before a byte of it is read.
    RawConnection declared(web.port());
    ASSERT_TRUE(declared.send(head("app_info", token + "Content-Length: 209715200\r\n")));
    const std::string answer = declared.receive();
    EXPECT_EQ(RawConnection::status_of(answer), 413) << answer;
    EXPECT_NE(answer.find("\"corps de requête trop volumineux\""), std::string::npos) << answer;
    EXPECT_TRUE(declared.closed());

    // Sent without a length, in chunks: cut off once past the cap.
    RawConnection chunked(web.port());
    ASSERT_TRUE(chunked.send(head("app_info", token + "Transfer-Encoding: chunked\r\n")));
    // A chunk's size is written in hexadecimal: 10000 announces 0x10000, or 65,536, bytes,
    // followed by the CRLF that closes the chunk.
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    size_t sent = 0;
    // Stops after 96 chunks, which make 6 MiB, or earlier when a send fails because the connection
    // is gone.
    while (sent < 6 * 1024 * 1024 && chunked.send(chunk)) {
      sent += 0x10000;
    }
    // The order of the checks shows here: a declared length over the cap gets 413 even without the
    // token, whereas a chunked body, whose length is not known up front, is turned down for the
    // missing token first.
    const int expected = token.empty() ? 401 : 413;
    EXPECT_EQ(RawConnection::status_of(chunked.receive()), expected);
  }
  // Up to the cap a body is read and answered.
  const std::string padding(4 * 1024 * 1024 - 64, ' ');
  // The two braces and the padding make 4,194,242 bytes, 62 under 4 MiB. Spaces between braces are
  // still an empty object, so only the size can decide the answer.
  const auto largest = web.call("app_info", "{" + padding + "}");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->status, 200);
  // 100 more spaces make 4,194,342 bytes, 38 over 4 MiB.
  const auto over = web.call("app_info", "{" + padding + std::string(100, ' ') + "}");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  expect_alive();
}

TEST_F(HostileInput, ACommandPostedWithoutABodyRunsWithoutArguments) {
  RawConnection settings(web.port());
  ASSERT_TRUE(settings.send(head("get_settings", token_header() + "Connection: close\r\n")));
  std::string answer = settings.receive();
  EXPECT_EQ(RawConnection::status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("\"theme\":\"system\""), std::string::npos) << answer;

  RawConnection job(web.port());
  ASSERT_TRUE(job.send(head("get_backup_job", token_header() + "Connection: close\r\n")));
  answer = job.receive();
  EXPECT_EQ(RawConnection::status_of(answer), 422) << answer;
  EXPECT_NE(answer.find("\"argument « jobId » manquant\""), std::string::npos) << answer;

  const auto empty = web.call("get_settings", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
}

TEST_F(HostileInput, RefusesDeeplyNestedArgumentsOfEveryCommand) {
  const std::string levels(200000, '[');
  const std::string job = R"({"payload":{"name":"x","source_path":"/a","destination_path":"/b",)"
                          R"("backup_type":"full","filter":)" +
                          levels + std::string(200000, ']') + "}}";
  for (const auto& command : command_table()) {
    // This command stops the server, which the rest of the loop still needs.
    if (command.name == "quit_application") {
      continue;
    }
    SCOPED_TRACE(command.name);
    // The second body is cut off, and the third is not valid JSON either, with braces where a key
    // must stand. All three must get the message about depth, so the limit of 64 has to be applied
    // before a syntax error is reported. The third opens 66 levels, just past it.
    for (const std::string& body : {job, levels, "{\"a\":" + std::string(65, '{')}) {
      const auto result = web.call(std::string(command.name), body);
      ASSERT_TRUE(result) << web.error_output();
      EXPECT_EQ(result->status, 422);
      EXPECT_EQ(result->body, "\"arguments illisibles : plus de 64 niveaux d'imbrication\"");
    }
  }
  expect_alive();
}

// Values of every JSON type that no argument of any command accepts as they stand, or that name
// nothing stored: integers that are no id, texts that are no path or id, records of wrong fields.
std::vector<Json> hostile_values() {
  // The extremes are the ends of the signed and unsigned 64-bit ranges; the lowest is written as a
  // subtraction because 9223372036854775808 does not fit a signed literal. The text with an
  // embedded NUL is given its length of 3, without which it would end at the a.
  std::vector<Json> values = {nullptr,
                              true,
                              false,
                              0,
                              -1,
                              -9223372036854775807LL - 1,
                              9223372036854775807LL,
                              18446744073709551615ULL,
                              1.5,
                              -0.0,
                              1e308,
                              "",
                              "zz-nowhere",
                              std::string("a\0b", 3),
                              std::string(5000, 'x'),
                              "../../zz-nowhere",
                              Json::array(),
                              Json::array({1, "a", nullptr}),
                              Json::object(),
                              Json::array({Json::object()}),
                              Json::array({Json::array({Json::array()})})};
  return values;
}

const char* const kArgumentKeys[] = {"jobId",   "runId",   "destinationId", "userId",
                                     "enabled", "payload", "query",         "limit",
                                     "days",    "search",  "path",          "users"};
const char* const kRecordKeys[] = {"name",
                                   "source_path",
                                   "destination_path",
                                   "backup_type",
                                   "schedule",
                                   "frequency",
                                   "hour",
                                   "minute",
                                   "weekday",
                                   "day_of_month",
                                   "filter",
                                   "exclude_patterns",
                                   "include_patterns",
                                   "is_enabled",
                                   "watch_enabled",
                                   "destination_id",
                                   "theme",
                                   "log_retention_days",
                                   "scheduler_enabled",
                                   "launch_at_login",
                                   "username",
                                   "password",
                                   "role",
                                   "display_name",
                                   "run_id",
                                   "files",
                                   "target_folder",
                                   "conflict",
                                   "level",
                                   "limit",
                                   "offset",
                                   "job_id",
                                   "max_file_size",
                                   "skip_hidden",
                                   "path"};

// A mistyped argument object: a few argument keys, each with a hostile value or a record whose
// fields hold hostile values.
Json mistyped_arguments(std::mt19937& random, const std::vector<Json>& values) {
  // Gives an index from 0 to count - 1. count must be at least 1, since 0 - 1 would wrap round to
  // the largest size_t.
  auto pick = [&](size_t count) {
    return std::uniform_int_distribution<size_t>(0, count - 1)(random);
  };
  Json arguments = Json::object();
  const size_t keys = pick(4) + 1;
  for (size_t i = 0; i < keys; ++i) {
    Json value = values[pick(values.size())];
    // Half of the values become a record of one to six drawn fields; a field drawn twice keeps its
    // last value, so a record may end up smaller. One record in four is then wrapped in an array,
    // about one value in eight.
    if (pick(2) == 0) {
      value = Json::object();
      const size_t fields = pick(6) + 1;
      for (size_t f = 0; f < fields; ++f) {
        value[kRecordKeys[pick(std::size(kRecordKeys))]] = values[pick(values.size())];
      }
      if (pick(4) == 0) {
        value = Json::array({value});
      }
    }
    arguments[kArgumentKeys[pick(std::size(kArgumentKeys))]] = value;
  }
  return arguments;
}

// What a flood of bad requests must leave as it was. The backup log is left out: commands that
// take no arguments run whatever comes with them, clear_logs included.
Json stored_records(const fs::path& database) {
  // Opens the same database file the running server uses. A failure to open comes back as text, so
  // it shows up as a difference from a snapshot that holds rows.
  auto pool = DbPool::open(database.string());
  if (!pool) {
    return pool.error().text;
  }
  return Json{query_rows(*pool, "SELECT * FROM backup_jobs WHERE id = 1"),
              query_rows(*pool, "SELECT * FROM destinations ORDER BY id"),
              query_rows(*pool, "SELECT value FROM app_settings"),
              query_rows(*pool, "SELECT * FROM _schema_migrations ORDER BY version")};
}

TEST_F(HostileInput, ThousandsOfMistypedArgumentsAreAnsweredAndChangeNothingStored) {
  TempDir folders;
  fs::create_directories(folders / "source");
  fs::create_directories(folders / "copies");
  const Json job = {{"name", "Photos"},
                    {"source_path", (folders / "source").string()},
                    {"destination_path", (folders / "copies").string()},
                    {"backup_type", "full"}};
  // First job of a new database; stored_records() and the last check both look it up as id 1.
  const auto created = web.call_json("create_backup_job", {{"payload", job}});
  ASSERT_EQ(created.status, 200) << created.body;
  const Json settings = web.call_json("get_settings").body;
  ASSERT_EQ(web.call_json("update_settings", {{"payload", settings}}).status, 200);
  const fs::path database = home / kWebDatabaseSuffix;
  const Json before = stored_records(database);

  const std::vector<Json> values = hostile_values();
  // Sent as raw text: broken syntax, a lone surrogate, bytes that are not UTF-8, a bare NUL,
  // trailing text and a number beyond the range of a double. The NUL case passes its length, 9, to
  // keep what follows the NUL.
  const std::vector<std::string> malformed = {"{",
                                              "}",
                                              "[",
                                              "{\"jobId\":}",
                                              "{\"jobId\":1,}",
                                              "{\"jobId\" 1}",
                                              "nul",
                                              "\"\\ud800\"",
                                              "{\"a\":\"\xff\xfe\"}",
                                              std::string("{\"a\":\"\0\"}", 9),
                                              "{\"jobId\":1}{",
                                              "1e99999"};
  // The fixed seed repeats the same bodies from run to run with the same standard library, so a
  // failure can be reproduced as long as the commands keep their order.
  std::mt19937 random(20250601);
  size_t sent = 0;
  std::map<int, size_t> statuses;
  for (const auto& command : command_table()) {
    if (command.name == "quit_application") {
      continue;
    }
    std::vector<std::string> bodies = malformed;
    for (int i = 0; i < 100; ++i) {
      bodies.push_back(mistyped_arguments(random, values).dump());
    }
    for (const std::string& body : bodies) {
      RawConnection connection(web.port());
      ASSERT_TRUE(connection.send(
          head(std::string(command.name), token_header() + "Connection: close\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n") +
          body));
      const std::string answer = connection.receive();
      const int status = RawConnection::status_of(answer);
      ++sent;
      ++statuses[status];
      // Any other status, a 500 for instance, ends the test at once and prints the body that
      // caused it.
      ASSERT_TRUE(status == 200 || status == 400 || status == 422)
          << command.name << " " << body << " → " << answer << "\n"
          << web.error_output();
      const size_t content = answer.find("\r\n\r\n");
      // What follows the empty line must be one JSON document, whichever status came: an object
      // with a code for 400, a plain string for 422.
      const auto parsed = parse_json_strict(answer.substr(content + 4));
      ASSERT_TRUE(parsed) << command.name << " " << body << " → " << answer;
      if (status == 400) {
        EXPECT_TRUE(parsed->is_object() && parsed->contains("code")) << answer;
      }
      if (status == 422) {
        EXPECT_TRUE(parsed->is_string()) << answer;
      }
    }
  }
  std::cout << "[ figures  ] " << sent << " malformed or mistyped argument objects:";
  for (const auto& [status, count] : statuses) {
    std::cout << " " << count << " × " << status;
  }
  std::cout << std::endl;
  // Each command gets 112 bodies, 12 malformed and 100 generated, so passing 4,000 takes at least
  // 36 commands: 35 would give 3,920.
  EXPECT_GT(sent, 4000u);
  expect_alive();
  EXPECT_EQ(stored_records(database), before);
  EXPECT_EQ(web.call_json("get_backup_job", {{"jobId", 1}}).body["name"], "Photos");
}

TEST_F(HostileInput, RefusesRequestsWithoutTheTokenOrFromAnotherSite) {
  const std::string port = std::to_string(web.port());
  const std::string own = "127.0.0.1:" + port;
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  // The 403 cases carry the right token, so Host and Origin are judged on their own; an Origin
  // that differs only in its port is foreign too. The wrong token is the right one with a
  // character added, which a comparison of the beginning alone would let through.
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"X-Kesto-Token", web.token() + "0"}}, 401},
      {"foreign Host", {{"X-Kesto-Token", web.token()}, {"Host", "attacker.example:" + port}}, 403},
      {"foreign Origin",
       {{"X-Kesto-Token", web.token()}, {"Origin", "http://attacker.example"}},
       403},
      {"Origin on another port",
       {{"X-Kesto-Token", web.token()}, {"Origin", "http://127.0.0.1:1"}},
       403},
      {"null Origin", {{"X-Kesto-Token", web.token()}, {"Origin", "null"}}, 403},
      {"own Origin", {{"X-Kesto-Token", web.token()}, {"Origin", "http://" + own}}, 200},
      {"localhost Origin",
       {{"X-Kesto-Token", web.token()}, {"Origin", "http://localhost:" + port}},
       200},
  };
  auto client = web.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = client.Post("/ipc/update_settings", c.headers,
                                    R"({"payload":{"theme":"dark"}})", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
  }
  // Only the requests let through changed the settings.
  EXPECT_EQ(web.call_json("get_settings").body["theme"], "dark");

  EventStream without(web.port(), "/ipc/events");
  EventStream wrong(web.port(), "/ipc/events?token=" + web.token().substr(1));
  EventStream with(web.port(), "/ipc/events?token=" + web.token());
  ASSERT_TRUE(with.wait_for_text(": connecté"));
  // A refused stream ends by itself, and waiting for that makes sure the answer is in before
  // status() is read.
  EXPECT_TRUE(without.wait_for_end());
  EXPECT_TRUE(wrong.wait_for_end());
  EXPECT_EQ(without.status(), 401);
  EXPECT_EQ(wrong.status(), 401);
  const httplib::Headers foreign = {{"Origin", "http://attacker.example"}};
  const auto from_elsewhere = client.Get(("/ipc/events?token=" + web.token()).c_str(), foreign);
  ASSERT_TRUE(from_elsewhere);
  EXPECT_EQ(from_elsewhere->status, 403);

  // Listening on 127.0.0.1 alone: the rest of the loopback network finds no server there.
  RawConnection loopback(web.port(), "127.0.0.1");
  // Shows that the port is still being listened on, so the refusal below cannot come from a server
  // that has stopped.
  EXPECT_TRUE(loopback.connected());
  RawConnection other(web.port(), "127.0.0.2");
  EXPECT_FALSE(other.connected());
}

}  // namespace
}  // namespace kesto
