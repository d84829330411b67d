// The command table: a line per command. Handlers live beside their area.
#include "app/commands/app_commands.h"
#include "app/commands/dispatcher.h"

namespace kesto {
namespace {

constexpr CommandSpec kCommands[] = {
    {"app_info", cmd_app_info},
    {"get_settings", cmd_get_settings},
    {"update_settings", cmd_update_settings},
    {"run_maintenance", cmd_run_maintenance},
    {"quit_application", cmd_quit_application},
    {"recent_logs", cmd_recent_logs},
    {"clear_logs", cmd_clear_logs},
};

}  // namespace

std::span<const CommandSpec> command_table() {
  return kCommands;
}

}  // namespace kesto
