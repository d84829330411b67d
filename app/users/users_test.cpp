/*
 * Checks the account rules in two layers. The first tests call the pure functions directly with
 * tables of inputs: identifiers, codes, roles, lock times and verifiers. The later ones drive the
 * commands by name through a SessionApp, then compare the JSON answers with what SQL reads from
 * local_users and with the log lines. Each of these builds its own SessionApp and creates the
 * first account, whose sign-in supplies the session for the calls that follow. Some rows are
 * written by SQL, to reach states that the commands would not produce quickly, such as an old
 * lock.
 */
#include "app/users/users.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/tests/test_support.h"
#include "app/users/session_test_support.h"

namespace kesto {
namespace {

using testing::exec_sql;
using testing::log_lines;
using testing::query_rows;
using testing::query_value;
using testing::SessionApp;
using Kind = CommandOutcome::Kind;
using std::chrono::seconds;

Json error_of(const std::string& code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}

Json create_payload(const std::string& username, const std::string& secret,
                    std::optional<std::string> role = std::nullopt) {
  // The empty display name is deliberate: the key is required, and a blank value makes the account
  // take its identifier as name.
  Json payload = {{"username", username}, {"display_name", ""}, {"secret", secret}};
  if (role) {
    payload["role"] = *role;
  }
  return {{"payload", payload}};
}

// The id of a new account; the test fails (and gets an empty text) when it is refused. The first
// account signs in, as the first-account screen does.
std::string create(SessionApp& app, const std::string& username,
                   std::optional<std::string> role = std::nullopt) {
  const Json view = app.answer("create_user", create_payload(username, "code-secret", role));
  // No token means that nobody has signed in yet, so this happens for the first account and later
  // calls to create keep its session. A test that needs another user signs in itself.
  if (!app.token()) {
    app.sign_in(username, "code-secret");
  }
  return view.is_object() ? view["id"].get<std::string>() : std::string();
}

TEST(UsernameRules, TrimLowerCaseAndCheck) {
  // Each "é" takes two bytes in UTF-8, so this text has 64 characters but 128 bytes: it passes
  // only if the limit counts characters.
  const std::string accented64 = [] {
    std::string text;
    for (int i = 0; i < 64; ++i) {
      text += "é";
    }
    return text;
  }();
  const std::string forbidden =
      "L'identifiant ne peut contenir que des lettres, des chiffres, un point, un tiret ou un "
      "souligné.";
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // nothing: refused with `message`
    std::string message;
  };
  // The rows cover trimming of Unicode spaces (no-break and em space), lower-casing beyond ASCII,
  // and letters and digits of other scripts. One more character after accented64 makes 65 and is
  // refused. A space inside the text is a forbidden character, while a text made of spaces is
  // trimmed to nothing and reported as empty.
  const Case cases[] = {
      {"  Thomas.M \t", "thomas.m", ""},
      {"ÉLODIE", "élodie", ""},
      {"\u00a0Zoë_Dupont-2\u2003", "zoë_dupont-2", ""},
      {"ΣΟΦΙΑ", "σοφια", ""},
      {"用户٣", "用户٣", ""},
      {accented64, accented64, ""},
      {accented64 + "É", std::nullopt, "L'identifiant est trop long (64 caractères maximum)."},
      {"", std::nullopt, "Choisissez un identifiant."},
      {" \u2003 ", std::nullopt, "Choisissez un identifiant."},
      {"jean dupont", std::nullopt, forbidden},
      {"jean@maison", std::nullopt, forbidden},
      {"jean+1", std::nullopt, forbidden},
  };
  for (const auto& c : cases) {
    const auto normalized = normalize_username(c.given);
    if (c.stored) {
      EXPECT_EQ(normalized, *c.stored) << c.given;
    } else {
      EXPECT_EQ(normalized, tl::unexpected(CommandError::invalid_input(c.message))) << c.given;
    }
  }
}

TEST(CodeRules, FourCharactersOnceTrimmed) {
  const auto too_short =
      tl::unexpected(CommandError::invalid_input("Le code doit contenir au moins 4 caractères."));
  EXPECT_EQ(check_code_length("  abc  "), too_short);
  // Four em spaces would be long enough if counted before trimming; trimmed, nothing is left.
  EXPECT_EQ(check_code_length("\u2003\u2003\u2003\u2003"), too_short);
  EXPECT_TRUE(check_code_length("abcd"));
  EXPECT_TRUE(check_code_length("éèàç"));  // eight bytes, four characters
}

TEST(RoleRules, AnythingButAdminOrOperatorIsViewer) {
  // The whole word must match: "administrateur" begins with "admin" and still reads as viewer, so
  // a misspelt role gives the fewest rights instead of an error.
  const std::pair<const char*, const char*> cases[] = {
      {"admin", "admin"}, {"Admin ", "admin"}, {" OPERATOR", "operator"},    {"viewer", "viewer"},
      {"", "viewer"},     {"chef", "viewer"},  {"administrateur", "viewer"},
  };
  for (const auto& [given, read] : cases) {
    EXPECT_EQ(read_role(given), read) << given;
  }
}

TEST(LockOut, ScheduleFromTheFifthFailure) {
  // The n-th failure from the fifth on locks for 30 s times 2^(n-5): the ninth gives 30 x 16 = 480
  // s, the tenth would give 960 s and is cut to 900 s. The very large counts check that the
  // doubling does not overflow before the cap applies.
  const std::pair<int64_t, std::optional<seconds>> cases[] = {
      {1, std::nullopt},  {4, std::nullopt},  {5, seconds(30)},       {6, seconds(60)},
      {7, seconds(120)},  {8, seconds(240)},  {9, seconds(480)},      {10, seconds(900)},
      {11, seconds(900)}, {40, seconds(900)}, {100000, seconds(900)},
  };
  for (const auto& [failures, lock] : cases) {
    EXPECT_EQ(lock_duration(failures), lock) << failures;
  }
}

TEST(LockOut, EndOfAStoredLock) {
  const Instant now = *parse_timestamp("2025-03-01T12:00:00+00:00");
  // A lock that ends exactly at `now` is already over. Offsets and fractions count:
  // 13:00:29.5+01:00 is 12:00:29.5 UTC, 29.5 s ahead. A lock of exactly 900 s is kept as it
  // stands.
  const std::pair<std::optional<std::string>, std::optional<Instant>> cases[] = {
      {std::nullopt, std::nullopt},
      {"not a time", std::nullopt},
      {"2025-03-01T11:59:59+00:00", std::nullopt},
      {"2025-03-01T12:00:00+00:00", std::nullopt},
      {"2025-03-01T13:00:29.5+01:00", now + seconds(29) + std::chrono::milliseconds(500)},
      {"2025-03-01T12:15:00+00:00", now + seconds(900)},
      // A clock set back leaves a lock far ahead: it counts as the longest one.
      {"2025-03-02T12:00:00+00:00", now + seconds(900)},
  };
  for (const auto& [stored, end] : cases) {
    EXPECT_EQ(lock_end(stored, now), end) << stored.value_or("null");
  }
}

TEST(Verifiers, Argon2idPhcStringsWithAFreshSaltEachTime) {
  const auto first = hash_secret("tulipe42");
  const auto second = hash_secret("tulipe42");
  ASSERT_TRUE(first && second);
  // Base64 without padding writes 6 bits per character: the 16-byte salt (128 bits) takes 22
  // characters and a 32-byte hash (256 bits) takes 43.
  static const std::regex phc(
      R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(*first, phc)) << *first;
  EXPECT_TRUE(first->starts_with(kArgon2idPrefix));
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(verify_argon2id("tulipe42", *first));
  EXPECT_FALSE(verify_argon2id("tulipe43", *first));
  // Nothing is trimmed here, unlike in verify_legacy: a leading space makes another code.
  EXPECT_FALSE(verify_argon2id(" tulipe42", *first));
  // A truncated hash, a bare hexadecimal text and an empty string must each be a plain mismatch,
  // not a crash or an error.
  EXPECT_FALSE(verify_argon2id("tulipe42", first->substr(0, first->size() - 5)));
  EXPECT_FALSE(verify_argon2id("tulipe42", "b3b2bd52eb78856ef0d457ada7e0895e"));
  EXPECT_FALSE(verify_argon2id("tulipe42", ""));

  // Parameters are read from the string.
  char light[128];
  // The literal has 16 characters plus its null; the call below passes 16, so the null is not part
  // of the salt.
  const char salt[] = "sixteen byte sal";
  // One pass over 64 KiB, where hash_secret uses two over 19456 KiB. Verification succeeds only if
  // the costs come from the string, which keeps older verifiers usable should the constants
  // change.
  ASSERT_EQ(argon2id_hash_encoded(1, 64, 1, "tulipe42", 8, salt, 16, 32, light, sizeof light),
            ARGON2_OK);
  EXPECT_TRUE(verify_argon2id("tulipe42", light));
}

TEST(Verifiers, LegacyDigestOfTheTrimmedCode) {
  // The digest is a fixed value, not one computed by the test: imported accounts could no longer
  // sign in if the text being hashed changed in any way.
  const std::string digest = "b3b2bd52eb78856ef0d457ada7e0895ef6727256d387cbdcd09d922b457ecf39";
  EXPECT_EQ(legacy_digest("s4lt", "tulipe42"), digest);
  EXPECT_TRUE(verify_legacy("tulipe42", "s4lt", digest));
  EXPECT_TRUE(verify_legacy(" tulipe42\t", "s4lt", digest));
  EXPECT_FALSE(verify_legacy("tulipe4", "s4lt", digest));
  EXPECT_FALSE(verify_legacy("tulipe42", "s4lT", digest));
  // One digit short, one digit too many and nothing at all: a common prefix is not enough to
  // match.
  EXPECT_FALSE(verify_legacy("tulipe42", "s4lt", digest.substr(0, 63)));
  EXPECT_FALSE(verify_legacy("tulipe42", "s4lt", digest + "0"));
  EXPECT_FALSE(verify_legacy("tulipe42", "s4lt", ""));
  EXPECT_EQ(legacy_digest("grain", "Crème brûlée"),
            "93cf7e408d2ca0139b443f33229a314be1a7a24a0a8fa9e428a6baf308d182dc");
}

TEST(Verifiers, LegacyByAlgorithmOrByForm) {
  const std::string hex = "b3b2bd52eb78856ef0d457ada7e0895ef6727256d387cbdcd09d922b457ecf39";
  // The salt and hash here are mere filling; the function under test looks at the form of the text
  // and verifies no code.
  const std::string phc = std::string(kArgon2idPrefix) + "c2FsdHNhbHRzYWx0c2FsdA$aGFzaA";
  EXPECT_TRUE(is_legacy_verifier("legacy-sha256", hex));
  EXPECT_TRUE(is_legacy_verifier("legacy-sha256", "anything"));
  EXPECT_TRUE(is_legacy_verifier("argon2id", hex));
  EXPECT_FALSE(is_legacy_verifier("argon2id", phc));
  // 63 digits, then 64 characters with a "g" among them: both miss the form of a SHA-256 digest,
  // so the algorithm column decides.
  EXPECT_FALSE(is_legacy_verifier("argon2id", hex.substr(1)));
  EXPECT_FALSE(is_legacy_verifier("argon2id", hex.substr(1) + "g"));
  EXPECT_FALSE(is_legacy_verifier("argon2id", ""));
}

TEST(Accounts, TheFirstIsTheInitialAdministratorWhateverWasAsked) {
  SessionApp app;
  EXPECT_EQ(app.answer("has_users"), false);
  const Json first = app.answer("create_user", {{"payload",
                                                 {{"username", "  Thomas.M "},
                                                  {"display_name", " Thomas Martin "},
                                                  {"email", " thomas@example.org "},
                                                  {"role", "viewer"},
                                                  {"secret", "code-de-thomas"}}}});
  // The lines below index into the answer, so the test must stop here if the creation was refused.
  ASSERT_TRUE(first.is_object());
  // The keys are collected in the order of the answer and compared as a whole: a key added,
  // dropped or moved fails the test, which also guards against a verifier or counter slipping into
  // the view.
  const std::vector<std::string> keys = [&] {
    std::vector<std::string> out;
    for (const auto& [key, value] : first.items()) {
      out.push_back(key);
    }
    return out;
  }();
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "display_name", "email", "role",
                                            "avatar_color", "created_at", "last_login_at",
                                            "is_initial_admin", "is_locked_out", "locked_until"}));
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_EQ(first["username"], "thomas.m");
  EXPECT_EQ(first["display_name"], "Thomas Martin");
  EXPECT_EQ(first["email"], "thomas@example.org");
  EXPECT_EQ(first["role"], "admin");
  EXPECT_EQ(first["avatar_color"], "bg-cyan-500");
  EXPECT_TRUE(parse_timestamp(first["created_at"].get<std::string>()));
  EXPECT_EQ(first["last_login_at"], nullptr);
  EXPECT_EQ(first["is_initial_admin"], true);
  EXPECT_EQ(first["is_locked_out"], false);
  EXPECT_EQ(first["locked_until"], nullptr);
  EXPECT_EQ(app.answer("has_users"), true);
  // The accounts created below are added under this session.
  app.sign_in("thomas.m", "code-de-thomas");

  // The verifier is read by SQL because no answer shows it. The first 31 characters are the length
  // of kArgon2idPrefix; the salt column is empty since the PHC string carries its own salt.
  const Json stored = query_rows(app.db(),
                                 "SELECT password_algo, salt, substr(password_hash, 1, 31), "
                                 "failed_attempts, locked_until, updated_at IS NOT NULL "
                                 "FROM local_users");
  EXPECT_EQ(stored, Json::parse(R"([["argon2id", "", "$argon2id$v=19$m=19456,t=2,p=1$", 0,
                                    null, 1]])"));

  // Later accounts take the role asked for, read leniently, and the next colour.
  const Json second = app.answer("create_user", create_payload("Chloé", "abcd"));
  EXPECT_EQ(second["role"], "viewer");
  // create_payload sent an empty display name, so the normalised identifier stands in for it.
  EXPECT_EQ(second["display_name"], "chloé");
  EXPECT_EQ(second["email"], nullptr);
  EXPECT_EQ(second["avatar_color"], "bg-emerald-500");
  EXPECT_EQ(second["is_initial_admin"], false);
  EXPECT_EQ(app.answer("create_user", create_payload("marc", "abcd", "Admin "))["role"], "admin");
  EXPECT_EQ(app.answer("create_user", create_payload("lea", "abcd", "chef"))["role"], "viewer");
  EXPECT_EQ(app.answer("create_user", create_payload("paul", "abcd", "operator"))["role"],
            "operator");

  // Five creations give five lines, naming the role stored and not the one asked for: the first
  // account asked for viewer and is logged as admin.
  EXPECT_EQ(log_lines(app.db()), Json::parse(R"([
      [null, null, "info", "Compte « Thomas Martin » créé (admin)."],
      [null, null, "info", "Compte « chloé » créé (viewer)."],
      [null, null, "info", "Compte « marc » créé (admin)."],
      [null, null, "info", "Compte « lea » créé (viewer)."],
      [null, null, "info", "Compte « paul » créé (operator)."]])"));
}

TEST(Accounts, CreationIsRefusedInTheOrderOfItsRules) {
  SessionApp app;
  create(app, "thomas.m");
  // Several payloads break two rules at once, and the error shows which is checked first: the
  // identifier's form, then the code's length, then whether the identifier is taken. "THOMAS.M"
  // with "ab" is both taken and too short, and the length is reported.
  const std::pair<Json, Json> cases[] = {
      {create_payload("jean dupont", "a"),
       error_of("invalid_input",
                "L'identifiant ne peut contenir que des lettres, des chiffres, un point, un "
                "tiret ou un souligné.")},
      {create_payload(" ", "abcd"), error_of("invalid_input", "Choisissez un identifiant.")},
      {create_payload("jean", "  abc  "),
       error_of("invalid_input", "Le code doit contenir au moins 4 caractères.")},
      {create_payload("THOMAS.M", "ab"),
       error_of("invalid_input", "Le code doit contenir au moins 4 caractères.")},
      {create_payload(" THOMAS.M ", "abcd"),
       error_of("conflict", "L'identifiant « thomas.m » est déjà utilisé.")},
  };
  for (const auto& [arguments, error] : cases) {
    const CommandOutcome outcome = app.call("create_user", arguments);
    EXPECT_EQ(outcome.kind, Kind::error) << arguments;
    EXPECT_EQ(outcome.body, error) << arguments;
  }
  // None of the refusals left a row behind.
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM local_users"), 1);

  // An account of the old table written in capitals still holds its identifier.
  exec_sql(app.db(),
           "INSERT INTO local_users (id, username, display_name, avatar_color, password_hash, "
           "salt, created_at) VALUES ('u-old', 'Anna', 'Anna', 'bg-sky-500', 'x', 's', "
           "'2024-01-01T00:00:00+00:00')");
  EXPECT_EQ(app.call("create_user", create_payload("anna", "abcd")).body,
            error_of("conflict", "L'identifiant « anna » est déjà utilisé."));

  // display_name is missing although its field is not optional, so the arguments fail to decode:
  // the outcome is a refusal, not an error with a code.
  EXPECT_EQ(app.call("create_user", {{"payload", {{"username", "x"}, {"secret", "abcd"}}}}).kind,
            Kind::refusal);
}

TEST(Accounts, TheLastAdministratorCanBeNeitherDemotedNorDeleted) {
  SessionApp app;
  const std::string first = create(app, "alice");
  // No role is given, so this account starts as viewer and alice remains the sole administrator.
  const std::string viewer = create(app, "bob");
  const Json demote = {{"userId", first}, {"payload", {{"role", "operator"}}}};
  const Json only_admin = error_of(
      "conflict", "Ce compte est le seul administrateur : nommez d'abord quelqu'un d'autre.");
  const Json last_deleted =
      error_of("conflict", "Impossible de supprimer le seul compte administrateur.");
  EXPECT_EQ(app.call("update_user", demote).body, only_admin);
  EXPECT_EQ(app.call("delete_user", {{"userId", first}}).body, last_deleted);
  // A code too short is reported after the role: the role comes first.
  EXPECT_EQ(app.call("update_user",
                     {{"userId", first}, {"payload", {{"role", "viewer"}, {"secret", "ab"}}}})
                .body,
            only_admin);
  // Giving the last administrator the role it already has is not a demotion and must pass.
  EXPECT_EQ(
      app.answer("update_user", {{"userId", first}, {"payload", {{"role", "admin"}}}})["role"],
      "admin");

  // With two administrators, one of them may go, once.
  EXPECT_EQ(
      app.answer("update_user", {{"userId", viewer}, {"payload", {{"role", " ADMIN"}}}})["role"],
      "admin");
  // The next call takes the administrator role from alice, whose session has served so far; bob's
  // session carries the rest.
  app.sign_in("bob", "code-secret");
  EXPECT_EQ(app.answer("update_user", demote)["role"], "operator");
  EXPECT_EQ(app.call("delete_user", {{"userId", viewer}}).body, last_deleted);
  // An empty role is a role that reads as viewer, hence a demotion. A null role, by contrast,
  // leaves the role alone.
  EXPECT_EQ(app.call("update_user", {{"userId", viewer}, {"payload", {{"role", ""}}}}).body,
            only_admin);
  EXPECT_EQ(app.answer("delete_user", {{"userId", first}}), nullptr);
  EXPECT_EQ(query_rows(app.db(), "SELECT username, role FROM local_users"),
            Json::parse(R"([["bob", "admin"]])"));

  const Json gone = error_of("not_found", "Cet utilisateur n'existe plus.");
  EXPECT_EQ(app.call("delete_user", {{"userId", first}}).body, gone);
  // Even an update that changes nothing looks for the account first.
  EXPECT_EQ(app.call("update_user", {{"userId", first}, {"payload", Json::object()}}).body, gone);
  // The refused calls after the deletion wrote no line, so it is still the last one.
  EXPECT_EQ(log_lines(app.db()).back(),
            Json::parse(R"([null, null, "info", "Compte « alice » supprimé."])"));
}

TEST(Accounts, AnUpdateKeepsWhatIsLeftEmptyAndClearsALock) {
  SessionApp app;
  const std::string id = create(app, "alice");
  const std::string verifier =
      query_value(app.db(), "SELECT password_hash FROM local_users").get<std::string>();
  // The lock is set far ahead so that it is still running whenever the test is run.
  exec_sql(app.db(),
           "UPDATE local_users SET email = 'a@example.org', failed_attempts = 7, "
           "locked_until = '2200-01-01T00:00:00+00:00'");
  const Json listed = app.answer("list_users")[0];
  EXPECT_EQ(listed["is_locked_out"], true);
  EXPECT_TRUE(parse_timestamp(listed["locked_until"].get<std::string>()));

  // Counted before the update, to show below that it adds no line to the log.
  const size_t lines = log_lines(app.db()).size();
  // Four ways of leaving a field empty: blank, empty, blank code and null. The blank code counts
  // as no change, not as a code that is too short.
  const Json view = app.answer(
      "update_user",
      {{"userId", id},
       {"payload", {{"display_name", "  "}, {"email", ""}, {"secret", "   "}, {"role", nullptr}}}});
  EXPECT_EQ(view["display_name"], "alice");
  EXPECT_EQ(view["email"], "a@example.org");
  EXPECT_EQ(view["role"], "admin");
  EXPECT_EQ(view["is_locked_out"], false);
  EXPECT_EQ(view["locked_until"], nullptr);
  // The same verifier proves that the code was not hashed again, as a new hash would have a new
  // salt. The failure counter is back to 0 along with the lock.
  EXPECT_EQ(query_rows(app.db(),
                       "SELECT password_hash, failed_attempts, locked_until, "
                       "updated_at IS NOT NULL FROM local_users"),
            Json::array({Json::array({verifier, 0, nullptr, 1})}));
  EXPECT_EQ(log_lines(app.db()).size(), lines);

  const Json renamed = app.answer(
      "update_user", {{"userId", id},
                      {"payload", {{"display_name", " Alice B. "}, {"email", " b@example.org "}}}});
  EXPECT_EQ(renamed["display_name"], "Alice B.");
  EXPECT_EQ(renamed["email"], "b@example.org");
}

TEST(Accounts, AnExpiredOrUnreadableLockIsListedAsNone) {
  SessionApp app;
  create(app, "alice");
  create(app, "bob");
  create(app, "chloe");
  // alice gets a lock in the past and bob one that is not a time. chloe, created last, is dated
  // first, so the list must follow created_at and not the order of insertion.
  exec_sql(app.db(),
           "UPDATE local_users SET locked_until = '2000-01-01T00:00:00+00:00' "
           "WHERE username = 'alice';"
           "UPDATE local_users SET locked_until = 'bientôt' WHERE username = 'bob';"
           "UPDATE local_users SET created_at = '2000-01-01T00:00:00+00:00' "
           "WHERE username = 'chloe';");
  const Json users = app.answer("list_users");
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0]["username"], "chloe");  // oldest first
  for (const auto& user : users) {
    EXPECT_EQ(user["is_locked_out"], false) << user;
    EXPECT_EQ(user["locked_until"], nullptr) << user;
  }
}

}  // namespace
}  // namespace kesto
