/*
 * Tests sign-in from the command down to the stored row: how the identifier and code are
 * normalised, how failures add up to a lock, how a legacy digest is replaced by an Argon2id
 * verifier, and that no code, verifier or token shows up in what the back end sends out or logs.
 * The helpers create accounts through commands, then read or overwrite failed_attempts and
 * locked_until with plain SQL, so that locks can be moved in time without waiting. Most tests hold
 * a single account, and some of the SQL relies on that. Two tests call login() directly, one to
 * run it from many threads and one on a database they migrate by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "app/db/migrations.h"
#include "app/tests/test_support.h"
#include "app/users/session_test_support.h"
#include "app/users/users.h"

namespace kesto {
namespace {

using testing::EventRecorder;
using testing::exec_sql;
using testing::FakeShell;
using testing::log_lines;
using testing::query_rows;
using testing::query_value;
using testing::TempDir;
using testing::TestApp;
using Kind = CommandOutcome::Kind;
using std::chrono::seconds;

// Compared as a whole body, so an extra field that told an unknown identifier from a wrong code
// would fail the tests.
const Json kRefused = {{"code", "forbidden"}, {"message", "Identifiant ou code incorrect."}};

Json login_args(const std::string& username, const std::string& secret) {
  return {{"payload", {{"username", username}, {"secret", secret}}}};
}

std::string create(TestApp& app, const std::string& username, const std::string& secret,
                   const std::string& role = "viewer") {
  // Called on a database that has no account yet, where creation needs no session. A reply that is
  // not an object gives an empty id.
  const Json view = app.answer(
      "create_user",
      {{"payload",
        {{"username", username}, {"display_name", ""}, {"role", role}, {"secret", secret}}}});
  return view.is_object() ? view["id"].get<std::string>() : std::string();
}

Json legacy_user(const std::string& username, const std::string& digest, const std::string& salt) {
  // The optional keys are present with null, because the import refuses a list whose elements lack
  // fields. The null role makes the account an administrator.
  return {{"username", username},     {"display_name", username}, {"email", nullptr},
          {"role", nullptr},          {"avatar_color", nullptr},  {"created_at", nullptr},
          {"last_login_at", nullptr}, {"password_hash", digest},  {"salt", salt}};
}

// failed_attempts and locked_until of the account.
Json counters(const DbPool& pool, const std::string& username) {
  // The name is matched as stored, so callers pass the lower-case form: "élodie" for an account
  // created as "Élodie".
  return query_rows(pool,
                    "SELECT failed_attempts, locked_until FROM local_users WHERE username "
                    "= '" +
                        username + "'")[0];
}

void set_lock(const DbPool& pool, const std::optional<std::string>& until) {
  // There is no WHERE clause: the lock changes for the whole table, so this suits tests with one
  // account. Passing nullopt clears the lock but leaves failed_attempts as it was.
  exec_sql(pool, "UPDATE local_users SET locked_until = " +
                     (until ? "'" + *until + "'" : std::string("NULL")));
}

std::string in(Instant now, std::chrono::nanoseconds offset) {
  // The same text format that count_failure() stores, so lock_end() reads it like a lock set by a
  // real failure.
  return format_timestamp(now + offset);
}

TEST(Login, TheIdentifierIsTrimmedAndLowerCased) {
  TestApp app;
  const std::string id = create(app, "Élodie", "code-élodie");
  const Json view = app.answer("login", login_args("  ÉLODIE ", "code-élodie"));
  EXPECT_EQ(view["id"], id);
  EXPECT_EQ(view["username"], "élodie");
  ASSERT_TRUE(view["last_login_at"].is_string());
  EXPECT_TRUE(parse_timestamp(view["last_login_at"].get<std::string>()));

  // An unknown identifier and a wrong code read alike; only the wrong code counts.
  EXPECT_EQ(app.call("login", login_args("elodie", "code-élodie")).body, kRefused);
  // Lower-casing keeps the accent, so "elodie" finds no account and login() returns before
  // attempt(); there is no row whose counter could grow.
  EXPECT_EQ(counters(app.db(), "élodie"), Json::parse("[0, null]"));
  EXPECT_EQ(app.call("login", login_args("élodie", "code-elodie")).body, kRefused);
  EXPECT_EQ(counters(app.db(), "élodie"), Json::parse("[1, null]"));
  // A payload without a secret ends as a refusal of the arguments, not as a wrong code.
  EXPECT_EQ(app.call("login", {{"payload", {{"username", "élodie"}}}}).kind, Kind::refusal);
}

TEST(Login, FiveWrongCodesLockForThirtySecondsEvenAgainstTheRightCode) {
  TestApp app;
  create(app, "alice", "bon-code", "admin");
  // lock_duration() gives nothing for failures 1 to 4, so count_failure() writes NULL as the lock
  // and only the counter moves.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(app.call("login", login_args("alice", "mauvais")).body, kRefused);
    EXPECT_EQ(counters(app.db(), "alice"), Json::array({i, nullptr}));
  }
  const Instant before = now_utc();
  // The fifth failure sets the lock but is itself answered like the others; locked_out starts with
  // the next attempt. The lock end is computed inside this call, so it must lie between the two
  // clock readings plus 30 s.
  EXPECT_EQ(app.call("login", login_args("alice", "mauvais")).body, kRefused);
  const Instant after = now_utc();
  const Json locked = counters(app.db(), "alice");
  EXPECT_EQ(locked[0], 5);
  const auto until = parse_timestamp(locked[1].get<std::string>());
  ASSERT_TRUE(until);
  EXPECT_GE(*until, before + seconds(30));
  EXPECT_LE(*until, after + seconds(30));
  EXPECT_EQ(log_lines(app.db()).back(), Json::parse(R"([null, null, "warning",
                "Compte « alice » temporairement verrouillé après 5 tentatives."])"));

  // attempt() looks at the lock before the code, so even the right code is not checked now.
  const CommandOutcome waiting = app.call("login", login_args("alice", "bon-code"));
  EXPECT_EQ(waiting.kind, Kind::error);
  EXPECT_EQ(waiting.body["code"], "locked_out");
  // The time left is rounded down: a moment after the lock was set, 29.99 s reads as 29. The text
  // says 30 only if no time has passed between the two clock readings.
  EXPECT_TRUE(waiting.body["message"] == "Trop de tentatives. Réessayez dans 29 seconde(s)." ||
              waiting.body["message"] == "Trop de tentatives. Réessayez dans 30 seconde(s).")
      << waiting.body;
  // An attempt during the lock neither counts nor moves its end, so retrying does not prolong the
  // wait.
  EXPECT_EQ(counters(app.db(), "alice"), locked);
  EXPECT_EQ(app.answer("list_users")[0]["is_locked_out"], true);

  // The counter outlives the lock: the next failure locks again, for longer.
  set_lock(app.db(), "2000-01-01T00:00:00+00:00");
  // The lock moved to the year 2000 is over, so the code is checked again. The counter still stood
  // at 5; this failure makes it 6, which earns 60 s instead of 30.
  const Instant sixth = now_utc();
  EXPECT_EQ(app.call("login", login_args("alice", "mauvais")).body, kRefused);
  const Json relocked = counters(app.db(), "alice");
  EXPECT_EQ(relocked[0], 6);
  EXPECT_GE(*parse_timestamp(relocked[1].get<std::string>()), sixth + seconds(60));
  EXPECT_LE(*parse_timestamp(relocked[1].get<std::string>()), now_utc() + seconds(60));

  // A success resets it; the next failure counts from one.
  set_lock(app.db(), std::nullopt);
  // Clearing the lock left the counter at 6. record_success() sets it to 0, and login() builds its
  // answer from the row read after that.
  EXPECT_EQ(app.answer("login", login_args("alice", "bon-code"))["is_locked_out"], false);
  EXPECT_EQ(counters(app.db(), "alice"), Json::parse("[0, null]"));
  EXPECT_EQ(app.call("login", login_args("alice", "mauvais")).body, kRefused);
  EXPECT_EQ(counters(app.db(), "alice"), Json::parse("[1, null]"));
}

// Parallel attempts on one account are checked one at a time: once the fifth failure is counted,
// every later attempt meets the lock, so no more than five codes are ever tried before it.
TEST(Login, ParallelWrongCodesAreCheckedNoMoreThanFiveTimesBeforeTheLock) {
  // A SessionApp, because creating the second account takes a signed-in administrator.
  testing::SessionApp app;
  create(app, "alice", "bon-code", "admin");
  app.sign_in("alice", "bon-code");
  app.answer("create_user", {{"payload",
                              {{"username", "bruno"},
                               {"display_name", ""},
                               {"role", "viewer"},
                               {"secret", "code-bruno"}}}});
  constexpr int kAttempts = 64;
  // One slot per thread, sized beforehand, so the threads write without a mutex and nothing is
  // reallocated. A slot starts out holding a value, not an error, so one left unfilled would fail
  // the ASSERT_FALSE below.
  std::vector<CommandResult<Json>> outcomes(kAttempts);
  {
    // The jthreads join when this block ends, so the outcomes are read only after the last attempt
    // has finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAttempts; ++i) {
      threads.emplace_back([&, i] {
        // Calls login() itself rather than the command, so the attempts really meet at the
        // account's sign-in mutex.
        outcomes[i] = login(app.state(), {"alice", "mauvais-" + std::to_string(i)});
      });
    }
    // Another account's sign-in does not wait behind them.
    EXPECT_EQ(app.answer("login", login_args("bruno", "code-bruno"))["username"], "bruno");
  }
  int refused = 0;
  int locked = 0;
  for (const auto& outcome : outcomes) {
    ASSERT_FALSE(outcome.has_value());
    refused += outcome.error().message == "Identifiant ou code incorrect." ? 1 : 0;
    locked += outcome.error().code == "locked_out" ? 1 : 0;
  }
  // This depends on login() reading the account again once it holds the mutex. With the row read
  // before waiting, a thread would still see no lock and would have its code checked, giving more
  // than five refusals.
  EXPECT_EQ(refused, 5);
  // The other 59 find the lock and do no hashing, so they end well within its 30 s.
  EXPECT_EQ(locked, kAttempts - 5);
  // Attempts that meet the lock never reach record_failure(), so the counter stops at 5.
  EXPECT_EQ(counters(app.db(), "alice")[0], 5);
}

TEST(Login, TheWaitIsInWholeSecondsAndNeverBeyondTheLongestLock) {
  TestApp app;
  create(app, "alice", "bon-code");
  const auto message = [&] {
    return app.call("login", login_args("alice", "bon-code")).body["message"].get<std::string>();
  };
  const auto wait_text = [](int count) {
    return "Trop de tentatives. Réessayez dans " + std::to_string(count) + " seconde(s).";
  };
  set_lock(app.db(), in(now_utc(), std::chrono::milliseconds(900)));
  // 900 ms rounds down to 0, which locked_out() raises to 1, so the message never asks for a wait
  // of zero seconds.
  EXPECT_EQ(message(), wait_text(1));
  set_lock(app.db(), in(now_utc(), std::chrono::milliseconds(29'900)));
  // 29.9 s reads as 29, not 30. The extra 0.9 s leaves room for the call itself to take time
  // without dropping to 28.
  EXPECT_EQ(message(), wait_text(29));

  // A clock set back by a day: the lock counts as 900 s and is stored so, so that it ends.
  set_lock(app.db(), in(now_utc(), std::chrono::hours(24)));
  const Instant before = now_utc();
  // Exactly 900, with no tolerance: the shortened end and the time left are both computed from the
  // one clock reading in attempt().
  EXPECT_EQ(message(), wait_text(900));
  const auto stored = parse_timestamp(counters(app.db(), "alice")[1].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_GE(*stored, before + seconds(900));
  EXPECT_LE(*stored, now_utc() + seconds(900));
  // The account list reports the shortened end too, not the one a day away.
  EXPECT_LE(*parse_timestamp(app.answer("list_users")[0]["locked_until"].get<std::string>()),
            now_utc() + seconds(900));

  // From the tenth failure on, every lock lasts 900 s.
  for (const int earlier : {9, 14}) {
    // The lock of the previous round must be cleared, or the attempt would be answered with
    // locked_out before its code is checked. Starting from 9 and 14 makes this failure the 10th
    // and the 15th.
    exec_sql(app.db(), "UPDATE local_users SET locked_until = NULL, failed_attempts = " +
                           std::to_string(earlier));
    const Instant start = now_utc();
    EXPECT_EQ(app.call("login", login_args("alice", "mauvais")).body, kRefused);
    const Json now_counters = counters(app.db(), "alice");
    EXPECT_EQ(now_counters[0], earlier + 1);
    const Instant until = *parse_timestamp(now_counters[1].get<std::string>());
    EXPECT_GE(until, start + seconds(900));
    EXPECT_LE(until, now_utc() + seconds(900));
  }
}

TEST(Login, ADamagedVerifierCollectsFailuresLikeAWrongCode) {
  TestApp app;
  create(app, "alice", "bon-code");
  // Empty, not a verifier at all, and a PHC string cut short: each must fail the check rather than
  // surface as another error. Keep this list under five values, since the fifth failure would set
  // a lock and the final [3, null] counts one failure per value.
  for (const char* damaged : {"", "illisible", "$argon2id$v=19$m=19456,t=2,p=1$AAAA"}) {
    exec_sql(app.db(), std::string("UPDATE local_users SET password_hash = '") + damaged + "'");
    EXPECT_EQ(app.call("login", login_args("alice", "bon-code")).body, kRefused) << damaged;
  }
  EXPECT_EQ(counters(app.db(), "alice"), Json::parse("[3, null]"));
}

TEST(Login, AnImportedLegacyAccountSignsInWithItsOldCodeThenIsUpgraded) {
  TestApp app;
  // The salt comes first here, then the code.
  const std::string digest = legacy_digest("sel-ancien", "tulipe42");
  ASSERT_EQ(app.answer("import_legacy_users",
                       {{"users", Json::array({legacy_user("Bruno", digest, "sel-ancien")})}}),
            1);
  EXPECT_EQ(app.call("login", login_args("bruno", "tulipe43")).body, kRefused);
  // A wrong code leaves the digest, its algorithm and its salt alone; only the counter moves.
  EXPECT_EQ(query_rows(app.db(),
                       "SELECT password_hash, password_algo, salt, failed_attempts "
                       "FROM local_users"),
            Json::array({Json::array({digest, "legacy-sha256", "sel-ancien", 1})}));

  // A stray space at this first sign-in does not become part of the code.
  const Json view = app.answer("login", login_args("BRUNO", " tulipe42"));
  EXPECT_EQ(view["username"], "bruno");
  const Json row = query_rows(app.db(),
                              "SELECT password_hash, password_algo, salt, "
                              "failed_attempts FROM local_users")[0];
  const std::string verifier = row[0].get<std::string>();
  EXPECT_TRUE(verifier.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << verifier;
  // check_code() passes on the trimmed text for hashing, so the new verifier matches the code
  // without the space that was typed.
  EXPECT_TRUE(verify_argon2id("tulipe42", verifier));
  EXPECT_EQ(row[1], "argon2id");
  // The salt column is emptied by the upgrade, as a PHC string carries its own salt.
  EXPECT_EQ(row[2], "");
  EXPECT_EQ(row[3], 0);

  app.answer("login", login_args("bruno", "tulipe42"));
  // The second sign-in takes the Argon2id branch, which asks for no upgrade, so the stored text
  // stays exactly the same.
  EXPECT_EQ(query_value(app.db(), "SELECT password_hash FROM local_users"), verifier);
}

TEST(Login, AnAccountOfTheOldTableSignsInAndIsUpgraded) {
  TempDir dir;
  auto pool = DbPool::open((dir / "backup_app.sqlite3").string());
  ASSERT_TRUE(pool);
  {
    // The first three migrations give the table as it was before password_algo existed. The inner
    // block hands the connection back to the pool before the next statements use it.
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(run_migrations(**connection, std::span(compiled_migrations()).first(3)));
  }
  // The old accounts table knew only salted digests.
  exec_sql(*pool,
           "INSERT INTO local_users (id, username, display_name, role, avatar_color, "
           "password_hash, salt, created_at) VALUES ('u-anna', 'anna', 'Anna', 'admin', "
           "'bg-sky-500', "
           "'70217e0e9ef7419bacbcc61d758f11cdcb72dc485223f8dfe360abc16771898b', '9f2c', "
           "'2023-05-01T08:00:00+00:00')");
  ASSERT_TRUE(run_migrations(*pool));
  // The migration labels the row argon2id although it holds a bare digest. That is why
  // is_legacy_verifier() is given the stored text as well as the algorithm: going by the label
  // alone, this account could never sign in.
  ASSERT_EQ(testing::query_value(*pool, "SELECT password_algo FROM local_users"), "argon2id");

  FakeShell shell;
  EventBus events;
  Runtime runtime(1, 1);
  // The state is put together by hand because the test needs its own pool, migrated in two stages.
  AppState state(*pool, AppSettings{}, shell, events, runtime);
  // Only the case of the last letter differs: identifiers are lower-cased, codes are not.
  EXPECT_EQ(login(state, {"anna", "vieux-codE"}).error().to_json(), kRefused);
  const auto view = login(state, {" Anna", "vieux-code "});
  ASSERT_TRUE(view) << view.error().to_json();
  EXPECT_EQ((*view)["id"], "u-anna");
  const Json row = query_rows(*pool,
                              "SELECT password_hash, password_algo, salt, failed_attempts FROM "
                              "local_users")[0];
  // The prefix is what proves the upgrade, since password_algo read argon2id before it too.
  EXPECT_TRUE(row[0].get<std::string>().starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_TRUE(verify_argon2id("vieux-code", row[0].get<std::string>()));
  EXPECT_EQ(row[1], "argon2id");
  EXPECT_EQ(row[2], "");
  EXPECT_EQ(row[3], 0);
  runtime.stop();
}

// Every piece of a PHC string or digest worth hiding: the whole text and its salt and output.
void add_verifier_parts(std::set<std::string>& secrets, const std::string& verifier) {
  // An empty text is found in every string, so adding one would make the searches below fail on
  // any message.
  if (verifier.empty()) {
    return;
  }
  secrets.insert(verifier);
  size_t start = 0;
  for (size_t end; (end = verifier.find('$', start)) != std::string::npos; start = end + 1) {
    // The limit keeps out the parts that are the same in each PHC string: "argon2id", "v=19" and
    // "m=19456,t=2,p=1", which at 15 characters falls just short. What passes is long enough not
    // to turn up elsewhere by chance.
    if (end - start >= 16) {
      secrets.insert(verifier.substr(start, end - start));
    }
  }
  // The last part has no '$' after it, so the loop does not reach it. A legacy digest has no '$'
  // at all; it is added whole a second time, which the set ignores.
  if (verifier.size() - start >= 16) {
    secrets.insert(verifier.substr(start));
  }
}

// Every file of the database (the main file, its journal and write-ahead log), as text.
std::string database_bytes(const TestApp& app) {
  std::string bytes;
  for (const auto& entry : std::filesystem::directory_iterator(app.folder())) {
    if (entry.path().filename().string().starts_with("backup_app.sqlite3")) {
      bytes += testing::read_file(entry.path());
    }
  }
  return bytes;
}

TEST(Login, NoCodeVerifierOrSessionTokenEverLeavesTheBackEnd) {
  TestApp app;
  EventRecorder recorder(app.events());
  // The codes typed below, right and wrong, and the legacy salt. The two-letter "Fa" is left out,
  // because so short a text could appear in an ordinary message.
  std::set<std::string> secrets = {"Tulipe-Rouge-42", "Sel-Ancien-9183",   "Code-Admin-5521",
                                   "Code-Opé-7734",   "Nouveau-Code-6610", "Faux-Code-1298"};
  // Kept apart from the secrets because a successful sign-in has to return its token, while no
  // other text may hold one.
  std::set<std::string> tokens;
  const std::string digest = legacy_digest("Sel-Ancien-9183", "Tulipe-Rouge-42");
  std::optional<std::string> session;
  std::vector<CommandOutcome> outcomes;
  std::vector<CommandOutcome> sign_ins;
  const auto collect = [&](std::string_view name, const Json& arguments) {
    // The session is captured by reference, so calls made after the first sign-in carry its token.
    const CommandOutcome outcome = app.call(name, testing::with_session(arguments, session));
    (name == "login" ? sign_ins : outcomes).push_back(outcome);
    // Read after each command, not once at the end: the upgrade and the change of code overwrite
    // verifiers, and deleting an account removes its row.
    for (const auto& row : query_rows(app.db(), "SELECT password_hash FROM local_users")) {
      add_verifier_parts(secrets, row[0].get<std::string>());
    }
    if (name == "login" && outcome.kind == Kind::answer) {
      tokens.insert(outcome.body["session_token"].get<std::string>());
    }
    return outcome.body;
  };

  // One account comes in; the duplicate and the name with a space are there so that the warning
  // about skipped elements is searched too.
  collect("import_legacy_users",
          {{"users", Json::array({legacy_user("bruno", digest, "Sel-Ancien-9183"),
                                  legacy_user("bruno", digest, "Sel-Ancien-9183"),
                                  legacy_user("mauvais nom", digest, "Sel-Ancien-9183")})}});
  collect("login", login_args("bruno", "Faux-Code-1298"));
  // bruno's null role made him an administrator, so his session can run the account commands that
  // follow.
  session = collect("login", login_args("bruno", "Tulipe-Rouge-42"))["session_token"];
  const Json payload_admin = {{"username", "admin"},
                              {"display_name", "Admin"},
                              {"role", "admin"},
                              {"secret", "Code-Admin-5521"}};
  const std::string admin = collect("create_user", {{"payload", payload_admin}})["id"];
  collect("create_user", {{"payload", payload_admin}});  // conflict
  const std::string operator_id = collect("create_user", {{"payload",
                                                           {{"username", "opé"},
                                                            {"display_name", "Opé"},
                                                            {"role", "operator"},
                                                            {"secret", "Code-Opé-7734"}}}})["id"];
  collect("create_user",
          {{"payload", {{"username", "x"}, {"display_name", ""}, {"secret", "Fa"}}}});
  // Five failures lock the account, which puts the warning with its name and count into the log.
  for (int i = 0; i < 5; ++i) {
    collect("login", login_args("opé", "Faux-Code-1298"));
  }
  collect("login", login_args("opé", "Code-Opé-7734"));  // locked
  collect("update_user", {{"userId", operator_id}, {"payload", {{"secret", "Nouveau-Code-6610"}}}});
  collect("update_user", {{"userId", operator_id}, {"payload", {{"secret", "Fa"}}}});
  // This must succeed although the account was locked a moment ago, so giving it a new code has to
  // lift the lock. An error body has no token, and the conversion to a string would throw.
  const std::string operator_session =
      collect("login", login_args("opé", "Nouveau-Code-6610"))["session_token"];
  collect("update_user", {{"userId", admin}, {"payload", {{"role", "viewer"}}}});
  collect("logout", {{"token", operator_session}});
  // The arguments name the token just logged out, so a reply that echoed it would be caught by the
  // token search.
  collect("update_settings", {{"payload", Json::object()}, {"sessionToken", operator_session}});
  collect("delete_user", {{"userId", operator_id}});
  collect("list_users", Json::object());
  collect("update_settings", {{"payload", {{"log_retention_days", -1}}}});     // invalid
  collect("login", {{"payload", {{"username", "admin"}, {"secret", 1234}}}});  // refusal
  collect("logout", {{"token", *session}});

  std::vector<std::string> texts;
  for (const auto& outcome : outcomes) {
    // dump() writes accented letters as UTF-8 rather than escapes, so a code such as
    // "Code-Opé-7734" would be found as it was typed.
    texts.push_back(outcome.body.dump());
  }
  for (const auto& line : log_lines(app.db())) {
    texts.push_back(line.dump());
  }
  for (const auto& event : recorder.events()) {
    texts.push_back(event.payload.dump());
  }
  for (const auto& warning : app.shell().warnings()) {
    texts.push_back(warning.text);
  }
  for (const auto& notification : app.shell().notifications()) {
    texts.push_back(notification.title + notification.body);
  }
  // The three checks here make sure the searches below have something to look for. The four PHC
  // strings are bruno's after his upgrade, admin's, and the two that opé had in turn.
  EXPECT_GE(secrets.size(), 6u + 2u * 4u);  // the codes and at least four PHC strings in parts
  // bruno's sign-in and opé's with the new code; the wrong and locked attempts opened no session.
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_GE(log_lines(app.db()).size(), 6u);
  for (const auto& text : texts) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    for (const auto& token : tokens) {
      EXPECT_EQ(text.find(token), std::string::npos) << "session token in " << text;
    }
  }
  // Tokens are kept in memory only: the database holds none.
  const std::string stored = database_bytes(app);
  // Only tokens are searched for here, since the verifiers are stored in the database on purpose.
  for (const auto& token : tokens) {
    EXPECT_EQ(stored.find(token), std::string::npos);
  }
  // The sign-in answers carry no code or verifier either.
  for (const auto& outcome : sign_ins) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(outcome.body.dump().find(secret), std::string::npos) << secret;
    }
  }
  // The series did what it says.
  EXPECT_EQ(query_rows(app.db(),
                       "SELECT username, role, password_algo FROM local_users "
                       "ORDER BY username"),
            Json::parse(R"([["admin", "viewer", "argon2id"], ["bruno", "admin", "argon2id"]])"));
  EXPECT_EQ(outcomes.back().kind, Kind::answer);  // logout
}

}  // namespace
}  // namespace kesto
