// The command table: a line per command. Handlers live beside their area.
#include "app/commands/app_commands.h"
#include "app/commands/dispatcher.h"
#include "app/dashboard/dashboard.h"
#include "app/destinations/destinations.h"
#include "app/jobs/jobs.h"
#include "app/restore/restore.h"
#include "app/runs/runs.h"
#include "app/scheduler/scheduler.h"
#include "app/users/users.h"
#include "app/watch/watch.h"

namespace kesto {
namespace {

constexpr CommandSpec kCommands[] = {
    {"app_info", cmd_app_info},
    {"get_settings", cmd_get_settings},
    {"update_settings", cmd_update_settings},
    {"run_maintenance", cmd_run_maintenance, true},
    {"quit_application", cmd_quit_application},
    {"dashboard_overview", cmd_dashboard_overview},
    {"activity_series", cmd_activity_series},
    {"recent_logs", cmd_recent_logs},
    {"clear_logs", cmd_clear_logs},
    {"list_backup_jobs", cmd_list_backup_jobs},
    {"get_backup_job", cmd_get_backup_job},
    {"create_backup_job", cmd_create_backup_job, true},
    {"update_backup_job", cmd_update_backup_job, true},
    {"set_backup_job_enabled", cmd_set_backup_job_enabled},
    {"delete_backup_job", cmd_delete_backup_job},
    {"run_backup", cmd_run_backup, true},
    {"cancel_backup", cmd_cancel_backup},
    {"list_runs", cmd_list_runs},
    {"latest_run_for_job", cmd_latest_run_for_job},
    {"run_due_jobs_now", cmd_run_due_jobs_now, true},
    {"start_watch_job", cmd_start_watch_job},
    {"stop_watch_job", cmd_stop_watch_job},
    {"watch_status", cmd_watch_status},
    {"watch_status_all", cmd_watch_status_all},
    {"list_destinations", cmd_list_destinations},
    {"create_destination", cmd_create_destination},
    {"update_destination", cmd_update_destination},
    {"delete_destination", cmd_delete_destination},
    {"inspect_destination_path", cmd_inspect_destination_path},
    {"storage_overview", cmd_storage_overview},
    {"list_restore_points", cmd_list_restore_points},
    {"list_restore_files", cmd_list_restore_files},
    {"list_restore_runs", cmd_list_restore_runs},
    {"restore_files", cmd_restore_files, true},
    {"verify_restore_point", cmd_verify_restore_point, true},
    {"has_users", cmd_has_users},
    {"list_users", cmd_list_users},
    {"create_user", cmd_create_user, true},
    {"update_user", cmd_update_user, true},
    {"delete_user", cmd_delete_user},
    {"login", cmd_login, true},
    {"import_legacy_users", cmd_import_legacy_users, true},
};

}  // namespace

std::span<const CommandSpec> command_table() {
  return kCommands;
}

}  // namespace kesto
