// The command table: a line per command, with the right its caller needs once an account exists
// (anyone, any signed-in role, operators and administrators, administrators only). Handlers live
// beside their area.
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

using enum Right;

constexpr CommandSpec kCommands[] = {
    {"app_info", cmd_app_info, anyone},
    {"get_settings", cmd_get_settings, anyone},
    {"update_settings", cmd_update_settings, administer},
    {"run_maintenance", cmd_run_maintenance, operate, true},
    {"quit_application", cmd_quit_application, anyone},
    {"dashboard_overview", cmd_dashboard_overview, signed_in, true},
    {"activity_series", cmd_activity_series, signed_in},
    {"recent_logs", cmd_recent_logs, signed_in},
    {"clear_logs", cmd_clear_logs, operate},
    {"list_backup_jobs", cmd_list_backup_jobs, signed_in},
    {"get_backup_job", cmd_get_backup_job, signed_in},
    {"create_backup_job", cmd_create_backup_job, operate, true},
    {"update_backup_job", cmd_update_backup_job, operate, true},
    {"set_backup_job_enabled", cmd_set_backup_job_enabled, operate},
    {"delete_backup_job", cmd_delete_backup_job, operate},
    {"run_backup", cmd_run_backup, operate, true},
    {"cancel_backup", cmd_cancel_backup, operate},
    {"list_runs", cmd_list_runs, signed_in},
    {"latest_run_for_job", cmd_latest_run_for_job, signed_in},
    {"run_due_jobs_now", cmd_run_due_jobs_now, operate, true},
    {"start_watch_job", cmd_start_watch_job, operate},
    {"stop_watch_job", cmd_stop_watch_job, operate},
    {"watch_status", cmd_watch_status, signed_in},
    {"watch_status_all", cmd_watch_status_all, signed_in},
    {"list_destinations", cmd_list_destinations, signed_in, true},
    {"create_destination", cmd_create_destination, operate},
    {"update_destination", cmd_update_destination, operate},
    {"delete_destination", cmd_delete_destination, operate},
    {"inspect_destination_path", cmd_inspect_destination_path, signed_in, true},
    {"storage_overview", cmd_storage_overview, signed_in, true},
    {"list_restore_points", cmd_list_restore_points, signed_in, true},
    {"list_restore_files", cmd_list_restore_files, signed_in},
    {"list_restore_runs", cmd_list_restore_runs, signed_in},
    {"restore_files", cmd_restore_files, operate, true},
    {"verify_restore_point", cmd_verify_restore_point, signed_in, true},
    {"has_users", cmd_has_users, anyone},
    {"list_users", cmd_list_users, anyone},
    {"create_user", cmd_create_user, administer, true},
    {"update_user", cmd_update_user, administer, true},
    {"delete_user", cmd_delete_user, administer},
    {"login", cmd_login, anyone, true},
    {"logout", cmd_logout, anyone},
    {"import_legacy_users", cmd_import_legacy_users, administer, true},
};

}  // namespace

std::span<const CommandSpec> command_table() {
  return kCommands;
}

}  // namespace kesto
