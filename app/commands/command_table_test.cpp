// Pins the command interface the screens speak: every command name with the right its caller
// needs, and every argument key each command reads, so that a renamed command, a misspelt key or
// a right loosened by mistake is caught here rather than by a screen that silently gets nothing.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/codec/declarations.h"
#include "app/commands/dispatcher.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::TestApp;
using Kind = CommandOutcome::Kind;
using enum Right;

struct Pinned {
  const char* name;
  Right right;  // what the caller needs once an account exists
  Json valid;   // arguments that every key reads; null: the command takes none
  std::vector<std::string> required;
  std::vector<std::string> optional;
};

const Json kJobPayload = {{"name", "Photos"},
                          {"source_path", "/nulle-part/source"},
                          {"destination_path", "/nulle-part/copies"},
                          {"backup_type", "full"}};

std::vector<Pinned> pinned_commands() {
  return {
      {"app_info", anyone, nullptr, {}, {}},
      {"get_settings", anyone, nullptr, {}, {}},
      {"update_settings", administer, {{"payload", Json::object()}}, {"payload"}, {}},
      {"run_maintenance", operate, nullptr, {}, {}},
      {"quit_application", anyone, nullptr, {}, {}},
      {"dashboard_overview", signed_in, nullptr, {}, {}},
      {"activity_series", signed_in, {{"days", 7}}, {}, {"days"}},
      {"list_backup_jobs", signed_in, nullptr, {}, {}},
      {"get_backup_job", signed_in, {{"jobId", 1}}, {"jobId"}, {}},
      {"create_backup_job", operate, {{"payload", kJobPayload}}, {"payload"}, {}},
      {"update_backup_job",
       operate,
       {{"jobId", 1}, {"payload", kJobPayload}},
       {"jobId", "payload"},
       {}},
      {"set_backup_job_enabled",
       operate,
       {{"jobId", 1}, {"enabled", true}},
       {"jobId", "enabled"},
       {}},
      {"delete_backup_job", operate, {{"jobId", 1}}, {"jobId"}, {}},
      {"run_backup", operate, {{"jobId", 1}}, {"jobId"}, {"confirmDeletions"}},
      {"cancel_backup", operate, {{"jobId", 1}}, {"jobId"}, {}},
      {"list_runs", signed_in, {{"jobId", 1}, {"limit", 5}}, {}, {"jobId", "limit"}},
      {"latest_run_for_job", signed_in, {{"jobId", 1}}, {"jobId"}, {}},
      {"recent_logs", signed_in, {{"query", Json::object()}}, {}, {"query"}},
      {"clear_logs", operate, nullptr, {}, {}},
      {"run_due_jobs_now", operate, nullptr, {}, {}},
      {"start_watch_job", operate, {{"jobId", 1}}, {"jobId"}, {}},
      {"stop_watch_job", operate, {{"jobId", 1}}, {"jobId"}, {}},
      {"watch_status", signed_in, {{"jobId", 1}}, {"jobId"}, {}},
      {"watch_status_all", signed_in, nullptr, {}, {}},
      {"list_destinations", signed_in, nullptr, {}, {}},
      {"create_destination",
       operate,
       {{"payload", {{"name", "Disque"}, {"path", "/nulle-part/disque"}}}},
       {"payload"},
       {}},
      {"update_destination",
       operate,
       {{"destinationId", "x"}, {"payload", {{"name", "Disque"}, {"path", "/nulle-part"}}}},
       {"destinationId", "payload"},
       {}},
      {"delete_destination", operate, {{"destinationId", "x"}}, {"destinationId"}, {}},
      {"inspect_destination_path", signed_in, {{"path", "/nulle-part"}}, {"path"}, {}},
      {"storage_overview", signed_in, nullptr, {}, {}},
      {"list_restore_points",
       signed_in,
       {{"jobId", 1}, {"limit", 5}, {"offset", 5}},
       {},
       {"jobId", "limit", "offset"}},
      {"list_restore_files",
       signed_in,
       {{"runId", 1}, {"search", "a"}, {"limit", 5}, {"offset", 5}},
       {"runId"},
       {"search", "limit", "offset"}},
      {"list_restore_runs", signed_in, {{"limit", 5}}, {}, {"limit"}},
      {"restore_files",
       operate,
       {{"payload", {{"run_id", 1}, {"target_path", "/nulle-part/cible"}}}},
       {"payload"},
       {}},
      {"verify_restore_point", signed_in, {{"runId", 1}}, {"runId"}, {}},
      {"has_users", anyone, nullptr, {}, {}},
      {"list_users", anyone, nullptr, {}, {}},
      // A code too short: the account is refused after its payload was read, so that no account
      // exists and no later command needs a session.
      {"create_user",
       administer,
       {{"payload", {{"username", "ana"}, {"display_name", "Ana"}, {"secret", "12"}}}},
       {"payload"},
       {}},
      {"update_user",
       administer,
       {{"userId", "x"}, {"payload", Json::object()}},
       {"userId", "payload"},
       {}},
      {"delete_user", administer, {{"userId", "x"}}, {"userId"}, {}},
      {"login", anyone, {{"payload", {{"username", "ana"}, {"secret", "0000"}}}}, {"payload"}, {}},
      {"logout", anyone, {{"token", "x"}}, {"token"}, {}},
      {"import_legacy_users", administer, {{"users", Json::array()}}, {"users"}, {}},
  };
}

TEST(CommandTable, HoldsExactlyThePinnedCommandsWithTheirRights) {
  std::multiset<std::pair<std::string, Right>> table;
  for (const CommandSpec& command : command_table()) {
    table.emplace(command.name, command.right);
  }
  std::multiset<std::pair<std::string, Right>> pinned;
  for (const Pinned& command : pinned_commands()) {
    pinned.emplace(command.name, command.right);
  }
  EXPECT_EQ(table, pinned);
  EXPECT_EQ(table.size(), 43u);
}

TEST(CommandTable, EachCommandReadsExactlyItsPinnedKeys) {
  TestApp app;
  for (const Pinned& command : pinned_commands()) {
    if (command.valid.is_null()) {
      continue;
    }
    SCOPED_TRACE(command.name);
    EXPECT_NE(app.call(command.name, command.valid).kind, Kind::refusal);
    for (const std::string& key : command.required) {
      Json without = command.valid;
      without.erase(key);
      const CommandOutcome missing = app.call(command.name, without);
      EXPECT_EQ(missing.kind, Kind::refusal) << key;
      EXPECT_EQ(missing.body, "argument « " + key + " » manquant");
    }
    // A key the command reads refuses a value of the wrong type; a misspelt one would be ignored.
    for (const std::string& key : command.optional) {
      Json mistyped = command.valid;
      mistyped[key] = Json::array({1});
      const CommandOutcome refused = app.call(command.name, mistyped);
      EXPECT_EQ(refused.kind, Kind::refusal) << key;
      EXPECT_NE(refused.body.get<std::string>().find("« " + key + " »"), std::string::npos)
          << refused.body;
    }
  }
}

// The keys of a generated argument type, in order, each followed by ":" or "?:" as it is required
// or optional: "{ jobId: number; limit?: number | null }" gives "jobId:limit?:".
std::string argument_keys(const std::string& type) {
  std::string keys;
  if (!type.starts_with("{ ")) {
    return keys;
  }
  for (size_t start = 2; start < type.size();) {
    const size_t colon = type.find(':', start);
    keys += type.substr(start, colon + 1 - start);
    const size_t end = type.find("; ", colon);
    if (end == std::string::npos) {
      break;
    }
    start = end + 2;
  }
  return keys;
}

// The screens' type of a command's arguments names the keys it reads, and only those.
TEST(CommandTable, TellsTheScreensThePinnedKeysOfEachCommand) {
  std::map<std::string_view, const CommandSpec*> table;
  for (const CommandSpec& command : command_table()) {
    table[command.name] = &command;
  }
  codec::Declarations declarations;
  for (const Pinned& pinned : pinned_commands()) {
    SCOPED_TRACE(pinned.name);
    const CommandSpec* command = table.at(pinned.name);
    ASSERT_NE(command->types, nullptr);
    std::string expected;
    for (const std::string& key : pinned.required) {
      expected += key + ":";
    }
    for (const std::string& key : pinned.optional) {
      expected += key + "?:";
    }
    const std::string type = command->types(declarations, CommandPart::arguments);
    EXPECT_EQ(argument_keys(type), expected) << type;
    if (pinned.valid.is_null()) {
      EXPECT_EQ(type, "Record<string, never>");
    }
  }
}

}  // namespace
}  // namespace kesto
