// The web shell's server in this process, on a test back end: the event stream, the token and
// Host checks, the answers of /ipc and the UI's files.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/logs/logs.h"
#include "app/tests/test_support.h"
#include "shell/web/web_process_test_support.h"
#include "shell/web/web_shell.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using testing::EventStream;
using testing::TempDir;
using testing::TestApp;
namespace fs = std::filesystem;

// Has the form random_token() gives, 32 lowercase hex digits, but is fixed so that tests can
// derive near misses from it.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Runs a WebServer on a thread of the test process. A test calls start() first, since client() and
// post() use server_ without checking it; TearDown() then stops the server and joins the thread.
class WebServerTest : public ::testing::Test {
 protected:
  void start(std::string ui_folder = "") {
    WebShellOptions options;
    options.token = kToken;
    options.ui_folder = std::move(ui_folder);
    server_ = std::make_unique<WebServer>(app_.dispatcher(), app_.events(), options);
    ASSERT_TRUE(server_->bind());
    // The socket listens from bind() on: requests wait in its queue until serve() runs.
    thread_ = std::thread([this] { server_->serve(); });
  }

  void TearDown() override {
    // stop() makes serve() return, and only then can the join end. A test that has stopped the
    // server itself must reset server_, or the thread would be joined twice.
    if (server_) {
      server_->stop();
      thread_.join();
    }
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(60s);
    return c;
  }

  // An empty `token` leaves the header out altogether, which is not the same request as one with
  // an empty header.
  httplib::Result post(const std::string& command, const std::string& body,
                       const std::string& token = kToken) {
    httplib::Headers headers;
    if (!token.empty()) {
      headers.emplace("X-Kesto-Token", token);
    }
    return client().Post(("/ipc/" + command).c_str(), headers, body, "application/json");
  }

  // Declared before server_ so that it is destroyed after it: the server works on this app's
  // dispatcher and events.
  TestApp app_;
  std::unique_ptr<WebServer> server_;
  std::thread thread_;
};

TEST_F(WebServerTest, StreamsEventsAndNotificationsAsServerSentEvents) {
  start();
  EventStream stream(server_->port(), std::string("/ipc/events?token=") + kToken);
  // Events emitted before the stream is registered could be missed, so nothing is emitted until
  // the opening comment has come.
  ASSERT_TRUE(stream.wait_for_text(": connecté\n\n"));
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.content_type(), "text/event-stream");

  // A command that changes settings emits nothing of its own.
  auto saved = post("update_settings", R"({"payload":{"theme":"dark"}})");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);

  app_.events().emit("backup-progress", Json::parse(R"({"job_id":1,"files_copied":3})"));
  // Notifications travel over the same events object, so a separate WebShellServices reaches the
  // open stream as a shell-notification event.
  WebShellServices services(app_.events());
  services.show_notification("Sauvegarde terminée", "Photos : 3 fichier(s) copié(s).");
  app_.events().emit("quit-requested", nullptr);
  // A file name from the disk need not be valid UTF-8; the stream carries it all the same.
  app_.events().emit("watch-changed", Json{{"path", "caf\xe9.txt"}});

  // Compared byte for byte, so it also fixes the order of events and of JSON keys, and shows that
  // the settings command added nothing. The lone byte e9 is not valid UTF-8 and comes out as ef bf
  // bd, the replacement character U+FFFD.
  const std::string expected =
      ": connecté\n\n"
      "event: backup-progress\ndata: {\"job_id\":1,\"files_copied\":3}\n\n"
      "event: shell-notification\n"
      "data: {\"title\":\"Sauvegarde terminée\",\"body\":\"Photos : 3 fichier(s) copié(s).\"}\n\n"
      "event: quit-requested\ndata: null\n\n"
      "event: watch-changed\ndata: {\"path\":\"caf\xef\xbf\xbd.txt\"}\n\n";
  ASSERT_TRUE(stream.wait_for_text("event: watch-changed"));
  EXPECT_EQ(stream.text(), expected);
}

TEST_F(WebServerTest, EveryStreamGetsEveryEventAndStoppingEndsThem) {
  start();
  EventStream first(server_->port(), std::string("/ipc/events?token=") + kToken);
  EventStream second(server_->port(), std::string("/ipc/events?token=") + kToken);
  // Both streams must be open before the event is emitted, or the later one might not get it.
  ASSERT_TRUE(first.wait_for_text(": connecté") && second.wait_for_text(": connecté"));
  app_.events().emit("backup-finished", Json{{"job_id", 4}});
  EXPECT_TRUE(first.wait_for_text("event: backup-finished\ndata: {\"job_id\":4}\n\n"));
  EXPECT_TRUE(second.wait_for_text("event: backup-finished\ndata: {\"job_id\":4}\n\n"));

  // Taken before stop(), so the limit covers the join as well: serve() cannot return while a
  // stream still holds it up.
  const auto before = std::chrono::steady_clock::now();
  server_->stop();
  thread_.join();
  // Leaves TearDown() nothing to stop or join.
  server_.reset();
  EXPECT_TRUE(first.wait_for_end());
  EXPECT_TRUE(second.wait_for_end());
  // Well before the 15-second keep-alive that would otherwise notice the end.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST_F(WebServerTest, RequiresTheTokenEverywhereUnderIpc) {
  start();
  struct Case {
    const char* method;
    std::string path;
    std::string header_token;
    int status;
  };
  // Only the first character differs (0123... becomes f123...), so the length is right and the
  // content alone is wrong.
  const std::string wrong = std::string(kToken).replace(0, 1, "f");
  // Besides a wrong token, one with a character too many and one with a character too few must
  // fail. The query token counts for the event stream but not for a command. The token is checked
  // before the path: /ipc/App_Info and /ipc/anything give 401 without it, and 422 and 404 only
  // with it. Paths outside /ipc need none.
  const Case cases[] = {
      {"POST", "/ipc/app_info", "", 401},
      {"POST", "/ipc/app_info", wrong, 401},
      {"POST", "/ipc/app_info", std::string(kToken) + "0", 401},
      {"POST", "/ipc/app_info", std::string(kToken).substr(1), 401},
      {"POST", "/ipc/app_info?token=" + std::string(kToken), "", 401},
      {"POST", "/ipc/App_Info", "", 401},
      {"POST", "/ipc", "", 401},
      {"GET", "/ipc/events", "", 401},
      {"GET", "/ipc/events?token=" + wrong, "", 401},
      {"GET", "/ipc/events?token=", "", 401},
      {"GET", "/ipc/anything", "", 401},
      {"POST", "/ipc/app_info", kToken, 200},
      {"POST", "/ipc/App_Info", kToken, 422},
      {"GET", "/ipc/anything", kToken, 404},
      {"GET", "/", "", 200},
      {"GET", "/index.html", "", 200},
      {"GET", "/jobs/12?token=x", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " [" + c.header_token + "]");
    httplib::Headers headers;
    if (!c.header_token.empty()) {
      // The header is added only when the case has a token, so the empty string stands for a
      // request without one.
      headers.emplace("X-Kesto-Token", c.header_token);
    }
    auto result = std::string(c.method) == "GET"
                      ? client().Get(c.path.c_str(), headers)
                      : client().Post(c.path.c_str(), headers, "{}", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    // Even the refusal is JSON, a quoted string, so a caller can parse each answer the same way.
    if (c.status == 401) {
      EXPECT_EQ(result->body, "\"jeton manquant ou invalide\"");
    }
  }
}

TEST_F(WebServerTest, RefusesEveryRequestForAnotherHost) {
  start();
  const std::string port = std::to_string(server_->port());
  const std::vector<std::string> foreign = {
      "evil.example:" + port, "evil.example", "127.0.0.1",
      "127.0.0.1:1",          "localhost",    "127.0.0.1:" + port + ".evil.example",
      "[::1]:" + port};
  for (const std::string& host : foreign) {
    SCOPED_TRACE(host);
    const httplib::Headers headers = {{"Host", host}, {"X-Kesto-Token", kToken}};
    // The four requests cover the page, a screen path, a command and the stream, each with a valid
    // token, so none of these routes may skip the Host check.
    for (const auto& result :
         {client().Get("/", headers), client().Get("/some/screen", headers),
          client().Post("/ipc/app_info", headers, "{}", "application/json"),
          client().Get((std::string("/ipc/events?token=") + kToken).c_str(), headers)}) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 403);
    }
  }
  // The two names that are accepted, both with the port the server is bound to.
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port}) {
    const httplib::Headers headers = {{"Host", host}, {"X-Kesto-Token", kToken}};
    EXPECT_EQ(client().Post("/ipc/app_info", headers, "{}", "application/json")->status, 200);
  }
}

TEST_F(WebServerTest, AnswersCommandsWithTheirStatusAndJsonBody) {
  start();
  // An empty body is accepted for a command that needs no arguments.
  auto answer = post("get_settings", "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(answer->body)["theme"], "system");

  auto error = post("update_settings", R"({"payload":{"filters":{"exclude_patterns":["[abc"]}}})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 400);
  EXPECT_EQ(error->body,
            R"({"code":"invalid_input","message":"Motif de filtrage invalide : [abc"})");

  // An unknown command is a 422 with a plain JSON string, unlike the 400 above, whose object
  // carries a code that the UI can test.
  auto refusal = post("no_such_command", "{}");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 422);
  EXPECT_EQ(refusal->body, R"("commande inconnue : no_such_command")");

  // A stored line that is not valid UTF-8 does not spoil the whole answer.
  write_log(app_.db(), std::nullopt, std::nullopt, log_level::kWarning, "fichier caf\xe9.txt");
  auto logs = post("recent_logs", "{}");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->status, 200);
  // Only the bad byte is replaced; the rest of the message and the answer around it stay readable.
  EXPECT_EQ(Json::parse(logs->body)[0]["message"], "fichier caf\xef\xbf\xbd.txt");
}

TEST_F(WebServerTest, ServesTheUiFilesAndIndexForEveryOtherPath) {
  TempDir ui;
  testing::write_file(ui / "index.html", "<html>index</html>");
  testing::write_file(ui / "assets/app.js", "console.log(1)");
  // This file lies beside the UI folder and its name begins with the folder's name. For a folder
  // /tmp/x it is /tmp/x-secret.txt, which a check that only compared the start of the path text
  // would take for something inside /tmp/x.
  testing::write_file(ui.path().parent_path() / (ui.path().filename().string() + "-secret.txt"),
                      "secret");
  start(ui.path().string());
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  const std::string secret = "/../" + ui.path().filename().string() + "-secret.txt";
  // Whatever is not a file inside the folder gets the index with status 200, never a 404: a screen
  // path, the folder /assets itself, and paths that climb out, whether plainly, through /assets or
  // with the dots written as %2e.
  const Case cases[] = {
      {"/", "<html>index</html>", "text/html; charset=utf-8"},
      {"/assets/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/jobs/12", "<html>index</html>", "text/html; charset=utf-8"},
      {"/assets", "<html>index</html>", "text/html; charset=utf-8"},
      {secret, "<html>index</html>", "text/html; charset=utf-8"},
      {"/assets/../../" + ui.path().filename().string() + "-secret.txt", "<html>index</html>",
       "text/html; charset=utf-8"},
      {"/%2e%2e/" + ui.path().filename().string() + "-secret.txt", "<html>index</html>",
       "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = client().Get(c.path.c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value("Content-Type"), c.type);
  }
  // It was written outside the temporary folder, so it has to be removed by hand.
  fs::remove(ui.path().parent_path() / (ui.path().filename().string() + "-secret.txt"));
}

TEST_F(WebServerTest, ServesAPlaceholderPageUntilTheUiIsBuilt) {
  TempDir empty;
  // The folder exists but has no index.html, which is how things stand before the UI is built. The
  // page must then come from the server itself, for the root and for screen paths alike.
  start(empty.path().string());
  for (const char* path : {"/", "/index.html", "/jobs"}) {
    auto result = client().Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(result->body.find("Kesto Backup"), std::string::npos);
  }
}

TEST(RandomToken, IsThirtyTwoHexDigitsAndNeverTheSame) {
  const std::string a = random_token();
  const std::string b = random_token();
  EXPECT_EQ(a.size(), 32u);
  // npos means that no character outside the lowercase hex digits was found.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Thirty-two hex digits hold 128 bits, so two random tokens that are equal by chance are not a
  // practical concern for this check.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kesto
