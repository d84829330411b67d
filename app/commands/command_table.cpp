// The command table: a line per command. Handlers live beside their area.
#include "app/commands/app_commands.h"
#include "app/commands/dispatcher.h"
#include "app/jobs/jobs.h"
#include "app/runs/runs.h"
#include "app/scheduler/scheduler.h"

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
    {"list_backup_jobs", cmd_list_backup_jobs},
    {"get_backup_job", cmd_get_backup_job},
    {"create_backup_job", cmd_create_backup_job},
    {"update_backup_job", cmd_update_backup_job},
    {"set_backup_job_enabled", cmd_set_backup_job_enabled},
    {"delete_backup_job", cmd_delete_backup_job},
    {"run_backup", cmd_run_backup, true},
    {"cancel_backup", cmd_cancel_backup},
    {"list_runs", cmd_list_runs},
    {"latest_run_for_job", cmd_latest_run_for_job},
    {"run_due_jobs_now", cmd_run_due_jobs_now, true},
};

}  // namespace

std::span<const CommandSpec> command_table() {
  return kCommands;
}

}  // namespace kesto
