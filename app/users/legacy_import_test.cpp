/*
 * Tests the import_legacy_users command end to end: which elements of the list become rows of
 * local_users, how their fields are normalised, and what is logged. legacy() builds one element,
 * the tests lay changes over it, run the command and compare its answer, the count of accounts
 * taken over, with the stored rows and the log lines. The list is read only while no account
 * exists, so a second scenario that stores accounts starts from a new TestApp.
 */
#include <gtest/gtest.h>

#include "app/tests/test_support.h"
#include "app/users/session_test_support.h"
#include "app/users/users.h"

namespace kesto {
namespace {

using testing::log_lines;
using testing::query_rows;
using testing::query_value;
using testing::SessionApp;
using testing::TestApp;
using Kind = CommandOutcome::Kind;

// Goes with the salt that legacy() sets: the sign_in in the first test must succeed against this
// digest, so neither can change alone.
const std::string kDigest = "b3b2bd52eb78856ef0d457ada7e0895ef6727256d387cbdcd09d922b457ecf39";

// A legacy element with every optional field null, `changes` laid over it.
Json legacy(const std::string& username, Json changes = Json::object()) {
  Json user = {{"username", username},     {"display_name", username}, {"email", nullptr},
               {"role", nullptr},          {"avatar_color", nullptr},  {"created_at", nullptr},
               {"last_login_at", nullptr}, {"password_hash", kDigest}, {"salt", "s4lt"}};
  // update() replaces keys that are already there, so a test can also put in a value of the wrong
  // type, such as a number for the salt.
  user.update(changes);
  return user;
}

TEST(LegacyImport, CopiesTheAccountsOnceAndSaysWhichWereLeftOut) {
  SessionApp app;
  const Json users = Json::array({
      legacy(" Chloé ", {{"display_name", "  Chloé M. "},
                         {"email", " chloe@example.org"},
                         {"created_at", "2023-04-01T10:00:00.000Z"},
                         {"last_login_at", "2023-05-01T10:00:00.000Z"}}),
      legacy("CHLOÉ"),
      legacy("marc", {{"role", "chef"}, {"avatar_color", "bg-pink-500"}}),
      legacy("jean dupont"),
      legacy("vide", {{"password_hash", "  "}}),
      legacy("paul", {{"role", "Operator "}, {"salt", ""}}),
  });
  // Three of six come in. " Chloé " is trimmed and lower-cased, which makes "CHLOÉ" a duplicate;
  // "jean dupont" has an inner space and "vide" a blank digest. An unknown role becomes viewer,
  // "Operator " is read as operator, an empty salt is accepted, and the email keeps its leading
  // space.
  EXPECT_EQ(app.answer("import_legacy_users", {{"users", users}}), 3);
  EXPECT_EQ(query_rows(app.db(),
                       "SELECT username, display_name, email, role, avatar_color, password_hash, "
                       "salt, created_at, last_login_at, password_algo, is_initial_admin, "
                       "failed_attempts, locked_until FROM local_users WHERE rowid = 1"),
            Json::parse(R"([["chloé", "Chloé M.", " chloe@example.org", "admin", "bg-cyan-500",
       "b3b2bd52eb78856ef0d457ada7e0895ef6727256d387cbdcd09d922b457ecf39", "s4lt",
       "2023-04-01T10:00:00.000Z", "2023-05-01T10:00:00.000Z", "legacy-sha256", 1, 0, null]])"));
  // Without a creation time, the account was created now.
  EXPECT_EQ(query_rows(app.db(),
                       "SELECT username, display_name, email, role, avatar_color, salt, "
                       "created_at = updated_at, last_login_at, password_algo, is_initial_admin "
                       "FROM local_users WHERE rowid > 1 ORDER BY rowid"),
            Json::parse(R"([
      ["marc", "marc", null, "viewer", "bg-pink-500", "s4lt", 1, null, "legacy-sha256", 0],
      ["paul", "paul", null, "operator", "bg-rose-500", "", 1, null, "legacy-sha256", 0]])"));
  // Lines come oldest first, so the warning about skipped elements precedes the count. The
  // duplicate is named in its normalised form, « chloé ».
  EXPECT_EQ(log_lines(app.db()), Json::parse(R"([
      [null, null, "warning",
       "3 compte(s) non repris depuis la version précédente : « chloé » (identifiant déjà repris), « jean dupont » (identifiant refusé), « vide » (mot de passe manquant)."],
      [null, null, "info",
       "3 compte(s) repris depuis la version précédente. Leur mot de passe sera sécurisé à la prochaine connexion."]])"));

  // Once an account exists the import needs an administrator, and the list is ignored.
  const Json zoe = {{"users", Json::array({legacy("zoé")})}};
  EXPECT_EQ(app.call("import_legacy_users", zoe).body["message"], "Connectez-vous pour continuer.");
  app.sign_in("chloé", "tulipe42");
  EXPECT_EQ(app.answer("import_legacy_users", zoe), 0);
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM local_users"), 3);
  // Still the two lines of the first import: the refused call, the sign-in and the ignored list
  // added none.
  EXPECT_EQ(log_lines(app.db()).size(), 2u);
}

TEST(LegacyImport, AnImportWhoseOnlyAdministratorWasSkippedStillLeavesOne) {
  TestApp app;
  const Json users = Json::array({
      legacy("chef d'équipe"),
      legacy("léa", {{"role", "viewer"}}),
      legacy("paul", {{"role", "operator"}}),
  });
  // léa came in as a viewer and paul as an operator, so the first account taken over, léa, is
  // raised to admin and marked as the initial one. Her colour differs from the one chloé got as
  // first row above, so it does not follow from the row number alone.
  EXPECT_EQ(app.answer("import_legacy_users", {{"users", users}}), 2);
  EXPECT_EQ(query_rows(app.db(),
                       "SELECT username, role, is_initial_admin, avatar_color FROM "
                       "local_users ORDER BY rowid"),
            Json::parse(R"([["léa", "admin", 1, "bg-emerald-500"],
                            ["paul", "operator", 0, "bg-indigo-500"]])"));
  const Json lines = log_lines(app.db());
  // Stops the test here if a line is missing, since the indexes below would then be out of range.
  // Column 3 is the message.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0][3],
            "1 compte(s) non repris depuis la version précédente : « chef d'équipe » (identifiant "
            "refusé).");
  EXPECT_EQ(lines[1][3], "Compte « léa » nommé administrateur : aucun compte repris ne l'était.");

  // When the first element was skipped but an administrator came in, nobody is promoted.
  TestApp other;
  EXPECT_EQ(other.answer("import_legacy_users",
                         {{"users", Json::array({legacy(""), legacy("léa", {{"role", "viewer"}}),
                                                 legacy("paul")})}}),
            2);
  // paul's null role imports as admin, unlike an unknown role, so léa stays a viewer. paul is not
  // marked as the initial administrator, as he was neither first in the list nor promoted.
  EXPECT_EQ(query_rows(other.db(),
                       "SELECT username, role, is_initial_admin FROM local_users "
                       "ORDER BY rowid"),
            Json::parse(R"([["léa", "viewer", 0], ["paul", "admin", 0]])"));
}

TEST(LegacyImport, NothingToImportWritesNothing) {
  TestApp app;
  EXPECT_EQ(app.answer("import_legacy_users", {{"users", Json::array()}}), 0);
  // This second call still reads its list because the empty one before it created no account.
  EXPECT_EQ(app.answer("import_legacy_users", {{"users", Json::array({legacy("a b")})}}), 0);
  EXPECT_EQ(query_value(app.db(), "SELECT count(*) FROM local_users"), 0);
  EXPECT_EQ(log_lines(app.db()).size(), 1u);  // the skipped element

  // A list that does not read is refused as a whole.
  for (const Json& users : {Json(Json::object()), Json::array({legacy("léa", {{"salt", 3}})}),
                            Json::array({Json{{"username", "léa"}}})}) {
    // Refused are an object in place of the array, a numeric salt, and an element with only a
    // username: optional fields may be null, but the element must have the expected shape.
    EXPECT_EQ(app.call("import_legacy_users", {{"users", users}}).kind, Kind::refusal) << users;
  }
}

// Thirty thousand refused elements make one line: the count and the first five names.
TEST(LegacyImport, RefusedElementsAreToldInOneLine) {
  TestApp app;
  Json users = Json::array();
  for (int i = 0; i < 30'000; ++i) {
    users.push_back(legacy("nom " + std::to_string(i)));
  }
  // Refused as well, which brings the count to 30001. It comes after the first five, so its 302
  // characters never reach the message.
  users.push_back(legacy(std::string(300, 'x') + " y"));
  users.push_back(legacy("léa"));
  EXPECT_EQ(app.answer("import_legacy_users", {{"users", users}}), 1);
  const Json lines = log_lines(app.db());
  // The warning and the count for léa. Her null role makes her an administrator, so no promotion
  // line is added.
  ASSERT_EQ(lines.size(), 2u);
  // 30001 refused less the 5 named leaves the 29996 others.
  EXPECT_EQ(lines[0],
            (Json{nullptr, nullptr, "warning",
                  "30001 compte(s) non repris depuis la version précédente : « nom 0 » "
                  "(identifiant refusé), « nom 1 » (identifiant refusé), « nom 2 » (identifiant "
                  "refusé), « nom 3 » (identifiant refusé), « nom 4 » (identifiant refusé) et "
                  "29996 autre(s)."}));
}

}  // namespace
}  // namespace kesto
