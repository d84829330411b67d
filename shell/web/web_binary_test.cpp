// The real kesto-backup-web binary, started with HOME and the XDG folders in a temporary folder,
// driven over loopback HTTP like a browser would.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/db/db.h"
#include "app/tests/test_support.h"
#include "shell/web/web_process_test_support.h"

namespace kesto {
namespace {

using testing::EventStream;
using testing::kWebDatabaseSuffix;
using testing::query_rows;
using testing::TempDir;
using testing::WebProcess;
namespace fs = std::filesystem;

// A port that was free a moment ago.
int free_port() {
  // Binding with sin_port left at 0 lets the kernel pick an unused port, which getsockname() then
  // reports. The socket is closed again before returning, so the number is free for the binary to
  // bind but is not reserved for it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // The kernel fills in sin_port in network byte order, so it has to be turned round before it is
  // used as a number.
  return ntohs(address.sin_port);
}

// What a bad request must never change.
Json stored_data(const fs::path& database) {
  // Opens its own pool on the file the server is using, so the comparison is made on what is
  // stored and not on what the server answers. If the database cannot be opened, the result is the
  // error text as a JSON string instead of the array of three row sets.
  auto pool = DbPool::open(database.string());
  if (!pool) {
    return pool.error().text;
  }
  return Json{query_rows(*pool, "SELECT * FROM _schema_migrations ORDER BY version"),
              query_rows(*pool, "SELECT * FROM app_settings"),
              query_rows(*pool, "SELECT * FROM backup_logs ORDER BY id")};
}

// Runs the binary twice on one home. The inner scope ends the first process and closes the test's
// own pool before the second start, and the migration rows saved from the first run are compared
// with those found after the second.
TEST(WebBinary, StartsOnAnEmptyHomeAndASecondStartAppliesNothing) {
  TempDir home;
  const fs::path database = home / kWebDatabaseSuffix;
  Json bookkeeping;
  {
    WebProcess web(home.path());
    // port() stays 0 when no well-formed ready line came, so this check has to precede every call;
    // what the binary printed on both outputs explains the failure.
    ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();
    EXPECT_EQ(web.token().size(), 32u);

    auto info = web.call("app_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    const Json answer = Json::parse(info->body);
    EXPECT_EQ(answer["database_path"], database.string());
    EXPECT_TRUE(answer["database_path"].get<std::string>().ends_with(kWebDatabaseSuffix));
    EXPECT_EQ(answer["platform"], "linux");

    auto pool = DbPool::open(database.string());
    ASSERT_TRUE(pool);
    // Each row reads version, success, checksum length, and whether the execution time is not
    // negative. The time differs from run to run, so only the comparison is selected, which SQLite
    // gives as 1: migration 3 must read [3,1,48,1].
    EXPECT_EQ(query_rows(*pool,
                         "SELECT version, success, length(checksum), execution_time >= 0 FROM "
                         "_schema_migrations ORDER BY version"),
              Json::parse("[[1,1,48,1],[2,1,48,1],[3,1,48,1],[4,1,48,1],[5,1,48,1],[6,1,48,1],[7,1,"
                          "48,1],[8,1,48,1],[9,1,48,1],[10,1,48,1],[11,1,48,1],[12,1,48,1]]"));
    // SQLite's internal tables start with sqlite_ and are left out. The count of 11 includes
    // _schema_migrations itself, whose name does not match the pattern.
    EXPECT_EQ(query_rows(*pool,
                         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                         "LIKE 'sqlite_%'"),
              Json::parse("[[11]]"));
    // Only indexes named idx_ count; those SQLite makes by itself for UNIQUE and PRIMARY KEY
    // constraints are called sqlite_autoindex_ and stay out.
    EXPECT_EQ(query_rows(*pool,
                         "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
                         "'idx_%'"),
              Json::parse("[[10]]"));
    EXPECT_TRUE(fs::exists(home / ".local/share/com.lorvane.kesto-backup/logs/kesto-backup.log"));
    // Whole rows are kept, so that a row added, removed or rewritten by the second start would
    // show up, even one that still has the same version and checksum.
    bookkeeping = query_rows(*pool, "SELECT * FROM _schema_migrations ORDER BY version");

    auto quit = web.call("quit_application");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 200);
    EXPECT_EQ(quit->body, "null");
    // The answer to quit_application arrives before the process has ended. Waiting here also reaps
    // it, so the destructor finds nothing left to kill and the second start cannot overlap the
    // first.
    EXPECT_EQ(web.wait_exit(), 0);
  }
  WebProcess again(home.path());
  ASSERT_NE(again.port(), 0) << again.ready_line() << again.error_output();
  EXPECT_NE(again.token(), "");
  auto info = again.call("app_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(Json::parse(info->body)["database_path"], database.string());
  auto pool = DbPool::open(database.string());
  ASSERT_TRUE(pool);
  // Equal rows, execution times included, mean that the second start found all twelve migrations
  // done and left their records alone.
  EXPECT_EQ(query_rows(*pool, "SELECT * FROM _schema_migrations ORDER BY version"), bookkeeping);
  ASSERT_TRUE(again.call("quit_application"));
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST(WebBinary, ChecksTheTokenAndTheHost) {
  TempDir home;
  WebProcess web(home.path());
  ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();
  // This client adds no token of its own, unlike web.call(), so each request below carries just
  // the headers written next to it.
  auto client = web.client();
  const std::string port = std::to_string(web.port());

  EXPECT_EQ(client.Post("/ipc/app_info", "{}", "application/json")->status, 401);
  EXPECT_EQ(
      client.Post("/ipc/app_info", {{"X-Kesto-Token", "not-the-token"}}, "{}", "application/json")
          ->status,
      401);
  // The stream takes its token from the query, because a browser's EventSource cannot set request
  // headers.
  EXPECT_EQ(client.Get("/ipc/events")->status, 401);
  EXPECT_EQ(client.Get("/ipc/events?token=not-the-token")->status, 401);
  // The same command succeeds with the right token, so the 401 answers above come from the token
  // and not from the command.
  EXPECT_EQ(web.call("app_info")->status, 200);

  // The page is served without the token: it reads it from its own address.
  auto page = client.Get(("/?token=" + web.token()).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // /jobs/3 is a screen of the UI and not a file. It gets the same page as the root, so reloading
  // the browser on an inner screen works.
  EXPECT_EQ(client.Get("/jobs/3")->body, page->body);

  // The port and the token are right and only the host name is foreign, so a 403 below can come
  // from nothing but the Host check. It applies even to the page, which needs no token.
  const httplib::Headers foreign = {{"Host", "attacker.example:" + port},
                                    {"X-Kesto-Token", web.token()}};
  EXPECT_EQ(client.Get("/", foreign)->status, 403);
  EXPECT_EQ(client.Post("/ipc/app_info", foreign, "{}", "application/json")->status, 403);
  EXPECT_EQ(client.Get(("/ipc/events?token=" + web.token()).c_str(), foreign)->status, 403);
}

TEST(WebBinary, OpensTheEventStreamAndQuitsWhileItIsOpen) {
  TempDir home;
  WebProcess web(home.path());
  ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();
  EventStream stream(web.port(), "/ipc/events?token=" + web.token());
  // The server opens the stream with this comment frame. Once it has come, the response headers
  // have been read too, so status() and content_type() below are already set.
  ASSERT_TRUE(stream.wait_for_text(": connecté\n\n")) << stream.text();
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.content_type(), "text/event-stream");
  EXPECT_EQ(stream.text(), ": connecté\n\n");
  // An open stream is a request that does not end by itself. Quitting has to end it, or the
  // process would still be running when wait_exit() gives up after a minute (6000 rounds of 10 ms)
  // and returns -1.
  auto quit = web.call("quit_application");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->body, "null");
  EXPECT_EQ(web.wait_exit(), 0);
  EXPECT_TRUE(stream.wait_for_end());
}

TEST(WebBinary, BadInputNeitherCrashesItNorChangesStoredData) {
  TempDir home;
  WebProcess web(home.path());
  ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();
  const fs::path database = home / kWebDatabaseSuffix;
  // The theme is stored as dark first, so that any bad payload below that asks for light would
  // leave a visible change.
  auto saved = web.call("update_settings", R"({"payload":{"theme":"dark"}})");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200);
  const Json before = stored_data(database);

  struct Case {
    std::string command;
    std::string body;
    int status;
  };
  // A hundred thousand opened arrays: a parser that recursed once per level without a limit could
  // run out of stack and take the process down.
  const std::string deep(100000, '[');
  // The expected status tells two refusals apart. 422 is for a request that cannot be read as a
  // known command with its arguments: broken JSON, a key given twice, a value of the wrong type or
  // range, an unknown name. 400 is for arguments that read well but that the command itself turns
  // down, as with the filter pattern [abc.
  const Case cases[] = {
      {"update_settings", "{", 422},
      {"update_settings", R"({"payload":{"theme":"light"}} trailing)", 422},
      {"update_settings", R"({"payload":{"theme":"light","theme":"dark"}})", 422},
      {"update_settings", R"({"payload":{"log_retention_days":"30"}})", 422},
      {"update_settings", R"({"payload":{"log_retention_days":-30}})", 422},
      {"update_settings", R"({"payload":{"log_retention_days":1.5}})", 422},
      {"update_settings", R"({"payload":[]})", 422},
      {"update_settings", R"({})", 422},
      {"update_settings", "\xff\xfe", 422},
      {"update_settings", "[1,2]", 422},
      {"update_settings", deep, 422},
      {"update_settings", R"({"payload":)" + deep, 422},
      {"recent_logs", R"({"query":{"limit":-1}})", 422},
      {"recent_logs", R"({"query":"all"})", 422},
      {"drop_database", "{}", 422},
      {"update_settings",
       R"({"payload":{"theme":"light","filters":{"exclude_patterns":["[abc"]}}})", 400},
  };
  for (const auto& c : cases) {
    // The body is cut to 80 characters because the nested ones would otherwise put 100,000
    // brackets in the failure message.
    SCOPED_TRACE(c.command + " " + c.body.substr(0, 80));
    auto result = web.call(c.command, c.body);
    // No answer at all is how a crash would show here, hence the binary's error output in the
    // message.
    ASSERT_TRUE(result) << web.error_output();
    EXPECT_EQ(result->status, c.status);
    const auto body = parse_json_strict(result->body);
    ASSERT_TRUE(body) << result->body;
    // A 422 carries a bare JSON string, whereas the 400 is an object with a code and a message, as
    // checked after the loop.
    if (c.status == 422) {
      EXPECT_TRUE(body->is_string()) << result->body;
    }
  }
  // The good pattern *.tmp comes first, so the message must name the pattern at fault and not
  // simply the first one.
  auto refused = web.call("update_settings",
                          R"({"payload":{"filters":{"exclude_patterns":["*.tmp","[abc"]}}})");
  EXPECT_EQ(refused->body,
            R"({"code":"invalid_input","message":"Motif de filtrage invalide : [abc"})");

  // The last case joined a valid theme with a bad pattern. Equal data shows that such a payload is
  // refused as a whole, with no half of it saved.
  EXPECT_EQ(stored_data(database), before);
  // The running server is asked as well, since settings could have changed in its answers without
  // reaching the database.
  auto settings = web.call("get_settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(Json::parse(settings->body)["theme"], "dark");
  ASSERT_TRUE(web.call("quit_application"));
  EXPECT_EQ(web.wait_exit(), 0);
}

// The mask 07777 drops the file type and keeps the permission bits. A path that cannot be read
// gives 0, which matches neither 0700 nor 0600, so a missing file fails the checks that use this.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(WebBinary, KeepsItsDataFolderPrivate) {
  TempDir home;
  const fs::path folder = home / ".local/share/com.lorvane.kesto-backup";
  // An earlier version left the folder and the database readable by everyone.
  fs::create_directories(folder);
  // Set explicitly, because the mode that create_directories() gives depends on the umask of
  // whoever runs the tests.
  fs::permissions(folder, fs::perms(0755));
  {
    WebProcess web(home.path());
    ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();
    ASSERT_EQ(web.call("update_settings", R"({"payload":{"theme":"dark"}})")->status, 200);
    ASSERT_TRUE(web.call("quit_application"));
    EXPECT_EQ(web.wait_exit(), 0);
  }
  // The first run started with a folder that was too open but no files. This time the database
  // exists as well, so the second run has to tighten a file that it did not create.
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(folder / "backup_app.sqlite3", fs::perms(0644));

  WebProcess web(home.path());
  ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();
  // The write makes SQLite use its -wal and -shm files. The modes are read while the process still
  // runs, because SQLite normally removes both when the last connection closes.
  ASSERT_EQ(web.call("update_settings", R"({"payload":{"theme":"light"}})")->status, 200);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "logs"), 0700u);
  for (const char* file : {"backup_app.sqlite3", "backup_app.sqlite3-wal", "backup_app.sqlite3-shm",
                           ".kesto-backup.lock", "logs/kesto-backup.log"}) {
    EXPECT_EQ(mode_of(folder / file), 0600u) << file;
  }
}

TEST(WebBinary, ServesEachDataFolderFromOneProcessOnly) {
  TempDir home;
  const fs::path folder = home / ".local/share/com.lorvane.kesto-backup";
  // Held by pointer so that the test can end this process halfway through, by destroying the
  // object.
  auto first = std::make_unique<WebProcess>(home.path());
  ASSERT_NE(first->port(), 0) << first->ready_line() << first->error_output();
  {
    WebProcess second(home.path());
    // The second process must fail before it prints a ready line, and leave with 1 and a message
    // that names the folder.
    EXPECT_EQ(second.ready_line(), "");
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.error_output().find(
                  "Échec du lancement de Kesto Backup : le dossier de "
                  "données " +
                  folder.string() + " est déjà utilisé par une autre instance de Kesto Backup"),
              std::string::npos)
        << second.error_output();
  }
  EXPECT_EQ(first->call("app_info")->status, 200);

  // The kernel lets go of the lock with the process, however it ends.
  first.reset();  // killed
  // The destructor run by reset() sends SIGKILL and waits for the process, so it is gone before
  // this start. The lock file may still be there; its mere presence must not block a new instance.
  WebProcess after_kill(home.path());
  ASSERT_NE(after_kill.port(), 0) << after_kill.ready_line() << after_kill.error_output();
  ASSERT_TRUE(after_kill.call("quit_application"));
  EXPECT_EQ(after_kill.wait_exit(), 0);
  WebProcess after_quit(home.path());
  EXPECT_NE(after_quit.port(), 0) << after_quit.ready_line() << after_quit.error_output();
}

TEST(WebBinary, TakesItsPortAndTokenFromTheCommandLine) {
  TempDir home;
  const int port = free_port();
  // The token may only use characters that the ready line's pattern in WebProcess accepts
  // (letters, digits, _ and -), or port() would stay 0.
  WebProcess web(home.path(), {"--port", std::to_string(port), "--token", "s3cret"});
  EXPECT_EQ(web.ready_line(), "http://127.0.0.1:" + std::to_string(port) + "/?token=s3cret")
      << web.error_output();
  EXPECT_EQ(web.call("app_info")->status, 200);

  // A second home keeps the data folder lock out of the way, so that the taken port is the only
  // reason to fail.
  TempDir other_home;
  WebProcess taken(other_home.path(), {"--port", std::to_string(port)});
  EXPECT_EQ(taken.ready_line(), "");
  EXPECT_EQ(taken.wait_exit(), 1);
  EXPECT_NE(taken.error_output().find("Échec du lancement de Kesto Backup : port " +
                                      std::to_string(port) + " indisponible sur 127.0.0.1"),
            std::string::npos)
      << taken.error_output();

  // --port without its value is a usage error and exits with 2, while a launch that fails exits
  // with 1.
  WebProcess wrong(other_home.path(), {"--port"});
  EXPECT_EQ(wrong.wait_exit(), 2);
}

TEST(WebBinary, EndsWithTheLaunchFailureWhenNoDataFolderIsUsable) {
  TempDir root;
  // HOME is a regular file here, and WebProcess puts the XDG folders below HOME too, so no data
  // folder can be created in any of them.
  testing::write_file(root / "home", "a file, not a folder");
  WebProcess web(root / "home");
  EXPECT_EQ(web.ready_line(), "");
  EXPECT_EQ(web.wait_exit(), 1);
  EXPECT_NE(web.error_output().find(
                "Échec du lancement de Kesto Backup : aucun dossier de données inscriptible : "),
            std::string::npos)
      << web.error_output();
}

}  // namespace
}  // namespace kesto
