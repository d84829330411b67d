// Accounts through the real kesto-backup-web binary: the first account, sign-in by a typed
// identifier, the last administrator, the lock-out, the import of legacy accounts and the upgrade
// of an account of the old accounts table, sessions; and no code or verifier in anything that
// leaves the back end (answers, error records, the backup log, events, the diagnostic log), and no
// session token outside its sign-in answer.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/db/db.h"
#include "app/db/migrations.h"
#include "app/json.h"
#include "app/tests/test_support.h"
#include "app/users/users.h"
#include "shell/web/web_process_test_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::EventStream;
using testing::exec_sql;
using testing::kWebBinary;
using testing::kWebDatabaseSuffix;
using testing::query_rows;
using testing::read_file;
using testing::TempDir;
using testing::WebProcess;

// The message does not say which of the two was wrong. Tests compare the whole body, so an extra
// key that gave a hint would fail them too.
const Json kRefused = {{"code", "forbidden"}, {"message", "Identifiant ou code incorrect."}};

// Passes both values on unchanged, so that tests can send capitals and spaces and see how the back
// end treats them.
Json login_args(const std::string& username, const std::string& secret) {
  return {{"payload", {{"username", username}, {"secret", secret}}}};
}

Json create_args(const std::string& username, const std::string& role, const std::string& secret) {
  return {{"payload",
           {{"username", username}, {"display_name", ""}, {"role", role}, {"secret", secret}}}};
}

// Here the back end is not started by SetUp: a test calls start() itself, which leaves it time to
// prepare an older database file. call() and sign_in() gather replies, the current session and the
// tokens given out, for use in later calls and in the search for leaks at the end.
class UsersThroughTheWebShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kWebBinary)) << kWebBinary;
    // Creates home as well. The folder has to exist before a test can open the database ahead of
    // the back end.
    fs::create_directories(database.parent_path());
  }

  void start() {
    back_end_ = std::make_unique<WebProcess>(home, std::vector<std::string>{"--token", "t"});
    ASSERT_NE(back_end_->port(), 0) << back_end_->ready_line() << back_end_->error_output();
  }

  // A command whose answer the test keeps for the final scan; it carries the session of the last
  // sign-in through sign_in().
  WebProcess::Reply call(const std::string& command, const Json& arguments = Json::object()) {
    // A copy, as the arguments are const. Once someone has signed in, the stored session replaces
    // any sessionToken the caller passed, so a call on behalf of another account has to go to
    // back_end() directly.
    Json sent = arguments;
    if (session) {
      sent["sessionToken"] = *session;
    }
    auto reply = back_end_->call_json(command, sent);
    // Sign-in answers are kept as well, so replies can be searched for codes and verifiers but not
    // for session tokens.
    replies.push_back(reply.body.dump());
    return reply;
  }

  // Signs in; later calls carry the new session.
  WebProcess::Reply sign_in(const std::string& username, const std::string& secret) {
    auto reply = call("login", login_args(username, secret));
    // A refused sign-in leaves the earlier session in use. Replaced tokens stay in the set, so
    // they are still looked for at the end.
    if (reply.status == 200) {
      session = reply.body["session_token"].get<std::string>();
      tokens.insert(*session);
    }
    return reply;
  }

  // The stored verifier, salt and algorithm of an account, read from the database file.
  Json stored(const std::string& username) {
    // Reads the file beside the running back end. The result is an array in the order of the
    // SELECT, so [0] is the verifier, [1] the salt and [2] the algorithm. It is empty when the
    // database cannot be opened or the account is not found.
    auto pool = DbPool::open(database.string());
    if (!pool) {
      ADD_FAILURE() << pool.error().text;
      return Json::array();
    }
    // The name is compared as stored, trimmed and in lower case: ask for "bob", not " Bob ".
    const Json rows = query_rows(*pool,
                                 "SELECT password_hash, salt, password_algo FROM local_users "
                                 "WHERE username = '" +
                                     username + "'");
    return rows.empty() ? Json::array() : rows[0];
  }

  TempDir scratch;
  fs::path home = scratch / "home";
  fs::path database = home / kWebDatabaseSuffix;
  std::vector<std::string> replies;
  std::optional<std::string> session;
  std::set<std::string> tokens;

  WebProcess& back_end() { return *back_end_; }

 private:
  std::unique_ptr<WebProcess> back_end_;
};

// Everything written under the data folder's logs/ folder.
std::string diagnostic_logs(const fs::path& database) {
  std::string text;
  const fs::path logs = database.parent_path() / "logs";
  // Iterating over a folder that does not exist would throw; with no logs folder the text is just
  // empty.
  if (fs::exists(logs)) {
    for (const auto& entry : fs::recursive_directory_iterator(logs)) {
      if (entry.is_regular_file()) {
        text += read_file(entry.path());
      }
    }
  }
  return text;
}

// The whole verifier and, for a PHC string, its salt and output.
void add_verifier(std::set<std::string>& secrets, const Json& row) {
  // Nothing is added for an account that was not found; the count of secrets checked before the
  // search then comes out too low and fails the test.
  if (row.empty()) {
    return;
  }
  const std::string verifier = row[0].get<std::string>();
  secrets.insert(verifier);
  // A PHC string ends in salt, '$', output. In "$argon2id$v$p$AB$CD" the last '$' is at 16, so the
  // output is the text from 17, "CD". The search for the one before starts at 15, since starting
  // at 16 would find the same '$' again. It gives 13, and the salt is the 2 characters from 14,
  // "AB".
  const size_t output = verifier.rfind('$');
  if (verifier.starts_with("$argon2id$") && output != std::string::npos) {
    const size_t salt = verifier.rfind('$', output - 1);
    secrets.insert(verifier.substr(output + 1));
    secrets.insert(verifier.substr(salt + 1, output - salt - 1));
  }
}

// One long scenario, because the search at the end covers what the earlier steps have produced.
// Élodie's session is the one call() carries throughout; Bob is the account that gets locked,
// changed and deleted.
TEST_F(UsersThroughTheWebShell, AccountsSignInAndLockOutWithoutLeakingACode) {
  start();
  EventStream stream(back_end().port(), "/ipc/events?token=" + back_end().token());
  ASSERT_TRUE(stream.wait_for_text(": connecté"));
  // The codes typed in this test, including the wrong one and the one that replaces Bob's.
  // Verifiers join the set as soon as they are stored.
  std::set<std::string> secrets = {"Élodie-Code-4471", "Bob-Code-8823", "Faux-Code-3391",
                                   "Nouveau-Bob-5120"};

  EXPECT_EQ(call("has_users").body, false);
  // No session is needed while there is no account. The requested role is viewer, yet the first
  // account becomes admin, and the identifier is put in lower case, accented letters included.
  const auto first = call("create_user", create_args("ÉLODIE", "viewer", "Élodie-Code-4471"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["username"], "élodie");
  EXPECT_EQ(first.body["role"], "admin");
  EXPECT_EQ(first.body["is_initial_admin"], true);
  // Once an account exists, changes need the session of an administrator.
  EXPECT_EQ(call("create_user", create_args("bob", "operator", "Bob-Code-8823")).body,
            (Json{{"code", "forbidden"}, {"message", "Connectez-vous pour continuer."}}));
  ASSERT_EQ(sign_in("élodie", "Élodie-Code-4471").status, 200);
  const auto second = call("create_user", create_args(" Bob ", "operator", "Bob-Code-8823"));
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string bob = second.body["id"];
  // Both verifiers are read now because Bob's is replaced further down and his account is then
  // deleted.
  add_verifier(secrets, stored("élodie"));
  add_verifier(secrets, stored("bob"));

  // The spaces and capitals must lead to the same account as "élodie". This second sign-in also
  // gives a second token, which later calls carry.
  const auto signed_in = sign_in("  ÉLODIE ", "Élodie-Code-4471");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(signed_in.body["id"], first.body["id"]);
  EXPECT_TRUE(signed_in.body["last_login_at"].is_string());

  // Neither a change of role nor a deletion may leave the system without an administrator. Both
  // are refused, so the account and its session remain usable for the steps below.
  const auto demoted =
      call("update_user", {{"userId", first.body["id"]}, {"payload", {{"role", "viewer"}}}});
  EXPECT_EQ(demoted.status, 400);
  EXPECT_EQ(demoted.body["message"],
            "Ce compte est le seul administrateur : nommez d'abord quelqu'un d'autre.");
  const auto deleted = call("delete_user", {{"userId", first.body["id"]}});
  EXPECT_EQ(deleted.status, 400);
  EXPECT_EQ(deleted.body["message"], "Impossible de supprimer le seul compte administrateur.");

  // The fifth wrong attempt still gets the ordinary refusal. The lock shows from the next attempt
  // on, and it holds even for the right code.
  for (int i = 0; i < 5; ++i) {
    const auto wrong = call("login", login_args("bob", "Faux-Code-3391"));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body, kRefused);
  }
  const auto waiting = call("login", login_args("bob", "Bob-Code-8823"));
  EXPECT_EQ(waiting.status, 400);
  EXPECT_EQ(waiting.body["code"], "locked_out");
  // The wait left is given in whole seconds, so the answer is 30 or 29 depending on how much time
  // has passed since the lock.
  EXPECT_TRUE(waiting.body["message"] == "Trop de tentatives. Réessayez dans 29 seconde(s)." ||
              waiting.body["message"] == "Trop de tentatives. Réessayez dans 30 seconde(s).")
      << waiting.body;

  // An update of the account lifts the lock.
  ASSERT_EQ(
      call("update_user", {{"userId", bob}, {"payload", {{"secret", "Nouveau-Bob-5120"}}}}).status,
      200);
  add_verifier(secrets, stored("bob"));
  // Uses call() rather than sign_in(), which would make Bob's session the current one; the
  // deletion below needs the administrator's. His token is therefore added to the set by hand.
  const auto bob_signed_in = call("login", login_args("bob", "Nouveau-Bob-5120"));
  ASSERT_EQ(bob_signed_in.status, 200);
  const std::string bob_session = bob_signed_in.body["session_token"];
  tokens.insert(bob_session);
  EXPECT_EQ(call("delete_user", {{"userId", bob}}).body, nullptr);
  // The deleted account's session ended with it.
  EXPECT_EQ(back_end().call_json("list_backup_jobs", {{"sessionToken", bob_session}}).body,
            (Json{{"code", "forbidden"}, {"message", "Connectez-vous pour continuer."}}));
  EXPECT_EQ(call("list_users").body.size(), 1u);

  // The messages are put back in the order they happened. The list is complete: five failed
  // attempts give a single line, and neither the sign-ins nor the refused changes to the only
  // administrator add one.
  const Json logs = call("recent_logs").body;
  std::vector<std::string> messages;
  for (const auto& entry : logs) {
    messages.insert(messages.begin(), entry["message"].get<std::string>());
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Compte « élodie » créé (admin).",
                          "Compte « bob » créé (operator).",
                          "Compte « bob » temporairement verrouillé après 5 tentatives.",
                          "Compte « bob » supprimé.",
                      }));

  std::vector<std::string> texts = replies;
  texts.push_back(stream.text());
  texts.push_back(back_end().error_output());
  texts.push_back(diagnostic_logs(database));
  // 4 codes, plus 3 verifiers (Élodie's, and Bob's before and after his change) with 3 entries
  // each: the whole string, its output and its salt. Equal entries would merge in the set, so 13
  // also proves that no salt was used twice and that each verifier was found in PHC form.
  ASSERT_EQ(secrets.size(), 4u + 3u * 3u);
  for (const auto& text : texts) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  // Session tokens leave the back end in their sign-in answer only.
  ASSERT_EQ(tokens.size(), 3u);
  // The collected replies are left out, since the sign-in answers hold the tokens by design. The
  // raw database file is searched along with its "-wal" file, because SQLite in WAL mode keeps
  // recent writes there until a checkpoint moves them into the main file.
  for (const auto& text :
       {logs.dump(), stream.text(), back_end().error_output(), diagnostic_logs(database),
        read_file(database), read_file(database.string() + "-wal")}) {
    for (const auto& token : tokens) {
      EXPECT_EQ(text.find(token), std::string::npos) << "session token in " << text;
    }
  }
}

TEST_F(UsersThroughTheWebShell, AnImportedLegacyAccountSignsInWithItsOldCode) {
  start();
  // Builds an entry as an old installation would hand it over: a digest of salt and code, with the
  // salt beside it. The role is a Json so that null can be passed too.
  const auto legacy = [](const std::string& username, Json role) {
    return Json{
        {"username", username},     {"display_name", username},
        {"email", nullptr},         {"role", std::move(role)},
        {"avatar_color", nullptr},  {"created_at", "2023-04-01T10:00:00.000Z"},
        {"last_login_at", nullptr}, {"password_hash", legacy_digest("sel-de-léa", "Tulipe-42")},
        {"salt", "sel-de-léa"}};
  };
  // The only administrator of the list has an identifier that is no longer accepted.
  const auto imported =
      call("import_legacy_users",
           {{"users", Json::array({legacy("chef d'équipe", nullptr), legacy("Léa", "viewer")})}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  // The answer is the number of accounts taken over: 1 of the 2 sent. An entry that is not
  // accepted is left out without failing the whole import.
  EXPECT_EQ(imported.body, 1);
  const Json users = call("list_users").body;
  ASSERT_EQ(users.size(), 1u);
  // Léa was sent as a viewer. With the list's administrator left out she is made admin, or no one
  // could manage the accounts.
  EXPECT_EQ(users[0]["role"], "admin");
  EXPECT_EQ(users[0]["is_initial_admin"], true);
  // The import keeps the old verifier as it is: the code itself is not known until the user types
  // it.
  EXPECT_EQ(stored("léa")[2], "legacy-sha256");

  // The capitals and the space after the code are accepted. This sign-in is also the moment when
  // the verifier is replaced.
  const auto signed_in = call("login", login_args("LÉA", "Tulipe-42 "));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const Json row = stored("léa");
  EXPECT_TRUE(row[0].get<std::string>().starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << row;
  // The salt column is emptied because the PHC string carries its own salt.
  EXPECT_EQ(row[1], "");
  EXPECT_EQ(row[2], "argon2id");
  // Signing in again, without the space, proves that the new verifier was made from the code the
  // user knows.
  EXPECT_EQ(call("login", login_args("léa", "Tulipe-42")).status, 200);
}

TEST_F(UsersThroughTheWebShell, AnAccountOfTheOldAccountsTableSignsInAndIsUpgraded) {
  {
    // The inner block closes the connection and the pool before the back end is started on the
    // same file.
    auto pool = DbPool::open(database.string());
    ASSERT_TRUE(pool) << pool.error().text;
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    // Runs just the first three migrations, so the table has its older shape and the back end has
    // to apply the rest when it starts. The row inserted next therefore names no password_algo.
    ASSERT_TRUE(run_migrations(**connection, std::span(compiled_migrations()).first(3)));
    exec_sql(*pool,
             "INSERT INTO local_users (id, username, display_name, role, avatar_color, "
             "password_hash, salt, created_at) VALUES ('u-anna', 'anna', 'Anna', 'admin', "
             "'bg-sky-500', '" +
                 legacy_digest("9f2c", "vieux-code") + "', '9f2c', '2023-05-01T08:00:00+00:00')");
  }
  start();
  EXPECT_EQ(call("has_users").body, true);
  // The column claims argon2id while the verifier is still an old digest, so a sign-in that went
  // by the column alone would turn Anna away.
  EXPECT_EQ(stored("anna")[2], "argon2id");  // the column's default, not the verifier's form
  // One letter short: the old digest must really be compared before the account is let in and
  // upgraded.
  EXPECT_EQ(call("login", login_args("anna", "vieux-cod")).body, kRefused);
  const auto signed_in = call("login", login_args("Anna", "vieux-code"));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(signed_in.body["id"], "u-anna");
  const Json row = stored("anna");
  EXPECT_TRUE(row[0].get<std::string>().starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << row;
  EXPECT_EQ(row[1], "");
  // Checks the stored string directly against the code, without going through another sign-in.
  EXPECT_TRUE(verify_argon2id("vieux-code", row[0].get<std::string>()));
}

}  // namespace
}  // namespace kesto
