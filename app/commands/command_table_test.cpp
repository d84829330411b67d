// Pins the command interface the screens speak: every command name, and every argument key each
// command reads, so that a renamed command or a misspelt key is caught here rather than by a
// screen that silently gets nothing.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/dispatcher.h"
#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::TestApp;
using Kind = CommandOutcome::Kind;

struct Pinned {
  const char* name;
  Json valid;  // arguments that every key reads; null: the command takes none
  std::vector<std::string> required;
  std::vector<std::string> optional;
};

const Json kJobPayload = {{"name", "Photos"},
                          {"source_path", "/nulle-part/source"},
                          {"destination_path", "/nulle-part/copies"},
                          {"backup_type", "full"}};

std::vector<Pinned> pinned_commands() {
  return {
      {"app_info", nullptr, {}, {}},
      {"get_settings", nullptr, {}, {}},
      {"update_settings", {{"payload", Json::object()}}, {"payload"}, {}},
      {"run_maintenance", nullptr, {}, {}},
      {"quit_application", nullptr, {}, {}},
      {"dashboard_overview", nullptr, {}, {}},
      {"activity_series", {{"days", 7}}, {}, {"days"}},
      {"list_backup_jobs", nullptr, {}, {}},
      {"get_backup_job", {{"jobId", 1}}, {"jobId"}, {}},
      {"create_backup_job", {{"payload", kJobPayload}}, {"payload"}, {}},
      {"update_backup_job", {{"jobId", 1}, {"payload", kJobPayload}}, {"jobId", "payload"}, {}},
      {"set_backup_job_enabled", {{"jobId", 1}, {"enabled", true}}, {"jobId", "enabled"}, {}},
      {"delete_backup_job", {{"jobId", 1}}, {"jobId"}, {}},
      {"run_backup", {{"jobId", 1}}, {"jobId"}, {}},
      {"cancel_backup", {{"jobId", 1}}, {"jobId"}, {}},
      {"list_runs", {{"jobId", 1}, {"limit", 5}}, {}, {"jobId", "limit"}},
      {"latest_run_for_job", {{"jobId", 1}}, {"jobId"}, {}},
      {"recent_logs", {{"query", Json::object()}}, {}, {"query"}},
      {"clear_logs", nullptr, {}, {}},
      {"run_due_jobs_now", nullptr, {}, {}},
      {"start_watch_job", {{"jobId", 1}}, {"jobId"}, {}},
      {"stop_watch_job", {{"jobId", 1}}, {"jobId"}, {}},
      {"watch_status", {{"jobId", 1}}, {"jobId"}, {}},
      {"watch_status_all", nullptr, {}, {}},
      {"list_destinations", nullptr, {}, {}},
      {"create_destination",
       {{"payload", {{"name", "Disque"}, {"path", "/nulle-part/disque"}}}},
       {"payload"},
       {}},
      {"update_destination",
       {{"destinationId", "x"}, {"payload", {{"name", "Disque"}, {"path", "/nulle-part"}}}},
       {"destinationId", "payload"},
       {}},
      {"delete_destination", {{"destinationId", "x"}}, {"destinationId"}, {}},
      {"inspect_destination_path", {{"path", "/nulle-part"}}, {"path"}, {}},
      {"storage_overview", nullptr, {}, {}},
      {"list_restore_points", {{"jobId", 1}, {"limit", 5}}, {}, {"jobId", "limit"}},
      {"list_restore_files",
       {{"runId", 1}, {"search", "a"}, {"limit", 5}},
       {"runId"},
       {"search", "limit"}},
      {"list_restore_runs", {{"limit", 5}}, {}, {"limit"}},
      {"restore_files",
       {{"payload", {{"run_id", 1}, {"target_path", "/nulle-part/cible"}}}},
       {"payload"},
       {}},
      {"verify_restore_point", {{"runId", 1}}, {"runId"}, {}},
      {"has_users", nullptr, {}, {}},
      {"list_users", nullptr, {}, {}},
      {"create_user",
       {{"payload", {{"username", "ana"}, {"display_name", "Ana"}, {"secret", "1234"}}}},
       {"payload"},
       {}},
      {"update_user", {{"userId", "x"}, {"payload", Json::object()}}, {"userId", "payload"}, {}},
      {"delete_user", {{"userId", "x"}}, {"userId"}, {}},
      {"login", {{"payload", {{"username", "ana"}, {"secret", "0000"}}}}, {"payload"}, {}},
      {"import_legacy_users", {{"users", Json::array()}}, {"users"}, {}},
  };
}

TEST(CommandTable, HoldsExactlyThePinnedCommands) {
  std::multiset<std::string> table;
  for (const CommandSpec& command : command_table()) {
    table.emplace(command.name);
  }
  std::multiset<std::string> pinned;
  for (const Pinned& command : pinned_commands()) {
    pinned.emplace(command.name);
  }
  EXPECT_EQ(table, pinned);
  EXPECT_EQ(table.size(), 42u);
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

}  // namespace
}  // namespace kesto
