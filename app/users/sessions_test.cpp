/*
 * Runs commands through a TestApp and checks which callers get past the right check, and when a
 * session stops being valid. The Sessions fixture creates an administrator, a viewer and an
 * operator and keeps one token for each; tests add a token to a call explicitly through
 * with_session, so several callers can share one app. A table of probes, each paired with the
 * right it needs, is run against every kind of caller and against an app without accounts. The
 * remaining tests change, demote or delete accounts and then look at both the registry and the
 * answers to commands.
 */
#include "app/users/sessions.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/app_state.h"
#include "app/tests/test_support.h"
#include "app/users/session_test_support.h"

namespace kesto {
namespace {

using testing::TestApp;
using testing::with_session;
using Kind = CommandOutcome::Kind;

// The texts are spelled out instead of taken from kSignInNeeded and kRoleTooLow, so a changed
// message fails here. Bodies are compared whole, which also fixes that a refusal carries these two
// keys and no other.
const Json kSignIn = {{"code", "forbidden"}, {"message", "Connectez-vous pour continuer."}};
const Json kTooLow = {{"code", "forbidden"}, {"message", "Votre rôle ne permet pas cette action."}};

// The secret is the one sign_in sends, so accounts made here can sign in through it.
Json create_args(const std::string& username, const std::string& role) {
  return {
      {"payload",
       {{"username", username}, {"display_name", ""}, {"role", role}, {"secret", "code-1234"}}}};
}

// The session token of a sign-in that must succeed; empty (and a test failure) otherwise.
std::string sign_in(TestApp& app, const std::string& username) {
  // The answer is indexed only if it is an object; otherwise the caller gets an empty token.
  const Json view =
      app.answer("login", {{"payload", {{"username", username}, {"secret", "code-1234"}}}});
  return view.is_object() ? view["session_token"].get<std::string>() : std::string();
}

// The id of the account signing in as `username`.
std::string id_of(TestApp& app, const std::string& username) {
  // list_users is answered without a session, so no token is needed here, even once accounts
  // exist.
  for (const auto& user : app.answer("list_users")) {
    if (user["username"] == username) {
      return user["id"];
    }
  }
  ADD_FAILURE() << "no account " << username;
  return {};
}

// A command and arguments that get past the check without changing much: most end in not_found
// or invalid_input once the command runs.
struct Probe {
  const char* command;
  Right right;
  Json arguments;
};

// The probes run many times over in one app, so they must not disturb it. The create_user probe
// has to fail: the test without accounts needs the table to stay empty through its loop, and the
// one with three accounts counts them at the end. The logout probe names a token that no caller
// holds, so it closes none of the sessions under test.
std::vector<Probe> probes() {
  return {
      {"has_users", Right::anyone, Json::object()},
      {"list_users", Right::anyone, Json::object()},
      {"get_settings", Right::anyone, Json::object()},
      {"logout", Right::anyone, {{"token", "0"}}},
      {"list_backup_jobs", Right::signed_in, Json::object()},
      {"get_backup_job", Right::signed_in, {{"jobId", 999}}},
      {"recent_logs", Right::signed_in, Json::object()},
      {"list_restore_points", Right::signed_in, Json::object()},
      {"run_backup", Right::operate, {{"jobId", 999}}},
      {"delete_backup_job", Right::operate, {{"jobId", 999}}},
      {"delete_destination", Right::operate, {{"destinationId", "x"}}},
      {"restore_files",
       Right::operate,
       {{"payload", {{"run_id", 999}, {"target_path", "/nulle-part/cible"}}}}},
      {"clear_logs", Right::operate, Json::object()},
      {"update_settings", Right::administer, {{"payload", {{"log_retention_days", 0}}}}},
      {"create_user",
       Right::administer,
       {{"payload", {{"username", "zoé"}, {"display_name", ""}, {"secret", "ab"}}}}},
      {"delete_user", Right::administer, {{"userId", "x"}}},
      {"import_legacy_users", Right::administer, {{"users", Json::array()}}},
  };
}

// Any other error, such as not_found or invalid_input, means the command was let through and
// failed by itself, so it does not count as a refusal.
bool is_gate_refusal(const CommandOutcome& outcome) {
  return outcome.body == kSignIn || outcome.body == kTooLow;
}

// Three accounts of the three roles, each signed in once.
class Sessions : public ::testing::Test {
 protected:
  // The order matters. Alice can be created without a session only because no account exists yet;
  // from then on creating an account takes an administrator's token, so she signs in before the
  // other two are made.
  void SetUp() override {
    app.answer("create_user", create_args("alice", "admin"));
    admin = sign_in(app, "alice");
    app.answer("create_user", with_session(create_args("victor", "viewer"), admin));
    app.answer("create_user", with_session(create_args("olga", "operator"), admin));
    viewer = sign_in(app, "victor");
    operator_ = sign_in(app, "olga");
  }

  CommandOutcome call(const Probe& probe, const std::optional<std::string>& token) {
    return app.call(probe.command, with_session(probe.arguments, token));
  }

  TestApp app;
  std::string admin;
  std::string viewer;
  std::string operator_;
};

TEST_F(Sessions, EachCallerReachesExactlyTheCommandsOfItsRights) {
  // A token that was once valid, unlike the made-up one below. Logout closes the session named in
  // its own token argument, so Alice's other session, held in admin, stays open.
  const std::string signed_out = sign_in(app, "alice");
  app.answer("logout", {{"token", signed_out}});
  struct Caller {
    const char* name;
    std::optional<std::string> token;
    std::optional<Right> highest;  // nothing: no session
  };
  // The unknown token has the right length and alphabet, so it is refused because it is not
  // registered and not because of its form.
  const Caller callers[] = {
      {"nobody", std::nullopt, std::nullopt},
      {"unknown token", std::string(64, 'a'), std::nullopt},
      {"signed out", signed_out, std::nullopt},
      {"viewer", viewer, Right::signed_in},
      {"operator", operator_, Right::operate},
      {"administrator", admin, Right::administer},
  };
  for (const Caller& caller : callers) {
    for (const Probe& probe : probes()) {
      SCOPED_TRACE(std::string(caller.name) + " " + probe.command);
      const CommandOutcome outcome = call(probe, caller.token);
      // This relies on the enumerators of Right being declared from least to most. For the
      // operator, run_backup passes (operate <= operate) while update_settings, which needs
      // administer, must be refused. Callers without a session pass the anyone probes only.
      if (probe.right == Right::anyone || (caller.highest && probe.right <= *caller.highest)) {
        EXPECT_FALSE(is_gate_refusal(outcome)) << outcome.body;
      } else {
        EXPECT_EQ(outcome.kind, Kind::error);
        // A known session with too low a role and a missing session get different messages, so the
        // screens can tell them apart.
        EXPECT_EQ(outcome.body, caller.highest ? kTooLow : kSignIn);
      }
    }
  }
  // Still the three accounts of SetUp: no probe created or deleted one, even for the
  // administrator.
  EXPECT_EQ(app.answer("list_users").size(), 3u);
}

TEST(SessionsWithoutAccount, EveryCommandIsOpenUntilTheFirstAccountExists) {
  TestApp app;
  for (const Probe& probe : probes()) {
    // An unknown token must not be worse than none: with no account to sign in to, both have to be
    // let through.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>("inconnu")}) {
      SCOPED_TRACE(probe.command);
      EXPECT_FALSE(is_gate_refusal(app.call(probe.command, with_session(probe.arguments, token))));
    }
  }
  // The first account needs no session; the second one does.
  EXPECT_EQ(app.call("create_user", create_args("alice", "admin")).kind, Kind::answer);
  // One account is enough to close everything that needs a right: creating accounts, plain reading
  // and the import alike.
  EXPECT_EQ(app.call("create_user", create_args("bob", "viewer")).body, kSignIn);
  EXPECT_EQ(app.call("list_backup_jobs").body, kSignIn);
  EXPECT_EQ(app.call("import_legacy_users", {{"users", Json::array()}}).body, kSignIn);
}

TEST_F(Sessions, AHigherRoleAppliesToOpenSessionsAtOnce) {
  const Json run = {{"jobId", 999}};
  // Job 999 does not exist, so the same call with the same token tells the two stages apart: the
  // role refusal before the change, not_found from the command itself after it.
  EXPECT_EQ(app.call("run_backup", with_session(run, viewer)).body, kTooLow);
  app.answer(
      "update_user",
      with_session({{"userId", id_of(app, "victor")}, {"payload", {{"role", "operator"}}}}, admin));
  EXPECT_EQ(app.call("run_backup", with_session(run, viewer)).body["code"], "not_found");

  app.answer(
      "update_user",
      with_session({{"userId", id_of(app, "olga")}, {"payload", {{"role", "admin"}}}}, admin));
  // The token dates from when Olga was an operator. It now passes an administer command without a
  // new sign-in, because the role is read at each check.
  EXPECT_EQ(app.call("update_settings",
                     with_session({{"payload", {{"log_retention_days", 30}}}}, operator_))
                .kind,
            Kind::answer);
}

// A new code or a lower role ends every session of the account, as a deletion does; other changes
// leave them open. The account signs in again with what it has now.
TEST_F(Sessions, ANewCodeOrALowerRoleEndsTheAccountsSessions) {
  struct Case {
    const char* name;
    Json payload;
    bool ends;
  };
  // The cases run in this order on one account, each starting from what the last one left. Olga
  // stays an operator up to "lower role", which makes her a viewer, so "admin" is then a rise.
  // "New code" sends the same text she already has: it still ends her sessions, and sign_in keeps
  // working for the later cases.
  const Case cases[] = {
      {"display name", {{"display_name", "Olga B."}}, false},
      {"same role", {{"role", "operator"}}, false},
      {"blank code", {{"secret", "   "}}, false},
      {"new code", {{"secret", "code-1234"}}, true},
      {"lower role", {{"role", "viewer"}}, true},
      {"higher role", {{"role", "admin"}}, false},
  };
  const std::string olga = id_of(app, "olga");
  for (const Case& change : cases) {
    SCOPED_TRACE(change.name);
    // Two sessions, so that a change ending just one of them would be noticed.
    const std::string first = sign_in(app, "olga");
    const std::string second = sign_in(app, "olga");
    app.answer("update_user", with_session({{"userId", olga}, {"payload", change.payload}}, admin));
    for (const std::string& token : {first, second}) {
      // The registry is asked directly, then through a command. Reading is open to any role, so a
      // refusal there can only come from the ended session and not from the new role.
      EXPECT_EQ(app.state().sessions.account_of(token) == std::nullopt, change.ends);
      EXPECT_EQ(app.call("list_backup_jobs", with_session(Json::object(), token)).body == kSignIn,
                change.ends);
    }
    // Victor's session is the control: changes to Olga must not touch it.
    EXPECT_EQ(app.call("list_backup_jobs", with_session(Json::object(), viewer)).kind,
              Kind::answer);
  }
  // An administrator who demotes herself signs in again, as a viewer.
  app.answer(
      "update_user",
      with_session({{"userId", id_of(app, "alice")}, {"payload", {{"role", "viewer"}}}}, admin));
  // list_users needs no session, so even Alice's ended token gets an answer. The next two calls
  // show the difference: the old token is asked to sign in, while a fresh one is recognised but
  // belongs to a viewer.
  EXPECT_EQ(app.call("list_users", with_session(Json::object(), admin)).kind, Kind::answer);
  EXPECT_EQ(app.call("delete_user", with_session({{"userId", olga}}, admin)).body, kSignIn);
  EXPECT_EQ(app.call("delete_user", with_session({{"userId", olga}}, sign_in(app, "alice"))).body,
            kTooLow);
}

TEST_F(Sessions, DeletingAnAccountEndsEachOfItsSessions) {
  const std::string second = sign_in(app, "victor");
  const std::string victor = id_of(app, "victor");
  // Checked before the deletion; otherwise a token that was never registered would make the checks
  // below pass for nothing.
  ASSERT_EQ(app.state().sessions.account_of(second), victor);
  EXPECT_EQ(app.answer("delete_user", with_session({{"userId", victor}}, admin)), nullptr);
  for (const std::string& token : {viewer, second}) {
    EXPECT_EQ(app.state().sessions.account_of(token), std::nullopt);
    EXPECT_EQ(app.call("list_backup_jobs", with_session(Json::object(), token)).body, kSignIn);
  }
  EXPECT_EQ(app.call("list_backup_jobs", with_session(Json::object(), operator_)).kind,
            Kind::answer);
}

TEST_F(Sessions, EachSignInOpensItsOwnSessionUntilSignOut) {
  const Json view =
      app.answer("login", {{"payload", {{"username", "ALICE"}, {"secret", "code-1234"}}}});
  // The keys are compared in order as well. The expected list is not alphabetical, so it holds
  // only while Json keeps insertion order and user_view adds its fields in this sequence, with the
  // token last. A verifier or salt slipping into the answer would fail here too.
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "display_name", "email", "role",
                                            "avatar_color", "created_at", "last_login_at",
                                            "is_initial_admin", "is_locked_out", "locked_until",
                                            "session_token"}));
  const std::string token = view["session_token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  // The second sign-in neither reuses nor replaces the session opened in SetUp.
  EXPECT_NE(token, admin);

  // A failed sign-in opens nothing; signing out ends that one session only.
  const CommandOutcome refused =
      app.call("login", {{"payload", {{"username", "alice"}, {"secret", "faux"}}}});
  EXPECT_FALSE(refused.body.contains("session_token"));
  EXPECT_EQ(app.answer("logout", {{"token", token}}), nullptr);
  EXPECT_EQ(app.call("list_backup_jobs", with_session(Json::object(), token)).body, kSignIn);
  EXPECT_EQ(app.call("list_backup_jobs", with_session(Json::object(), admin)).kind, Kind::answer);
  // Signing out again, or with an empty token, answers null like the first time, since erasing an
  // unknown token does nothing. Leaving the argument out is a refusal instead.
  EXPECT_EQ(app.answer("logout", {{"token", token}}), nullptr);
  EXPECT_EQ(app.answer("logout", {{"token", ""}}), nullptr);
  EXPECT_EQ(app.call("logout").kind, Kind::refusal);
}

TEST_F(Sessions, TheReservedArgumentIsATextOrNothing) {
  // A token of the wrong type is reported as an invalid argument, not treated as a missing
  // session. The body is then a bare text and not an object with a code.
  EXPECT_EQ(app.call("app_info", {{"sessionToken", 5}}).body,
            "argument « sessionToken » invalide : texte attendu");
  // Null stands for no session, and as accounts exist the caller is asked to sign in.
  EXPECT_EQ(app.call("list_backup_jobs", {{"sessionToken", nullptr}}).body, kSignIn);
  // The arguments go in as JSON text here. The token can be pasted between the quotes because
  // hexadecimal digits need no escaping.
  EXPECT_EQ(app.call_raw("list_backup_jobs", R"({"sessionToken":")" + admin + R"("})").kind,
            Kind::answer);
}

}  // namespace
}  // namespace kesto
