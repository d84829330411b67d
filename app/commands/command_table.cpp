// The command table: a line per command, with the right its caller needs once an account exists
// (anyone, any signed-in role, operators and administrators, administrators only). Handlers live
// beside their area, each typed by its argument record (or none) and its answer: a line reads its
// arguments through the record's declaration, encodes the answer, and tells the screens' types.
#include <type_traits>

#include "app/codec/declarations.h"
#include "app/commands/app_commands.h"
#include "app/commands/dispatcher.h"
#include "app/dashboard/dashboard.h"
#include "app/destinations/destinations.h"
#include "app/jobs/jobs.h"
#include "app/logs/logs.h"
#include "app/maintenance/maintenance.h"
#include "app/restore/restore.h"
#include "app/runs/runs.h"
#include "app/scheduler/scheduler.h"
#include "app/settings/settings.h"
#include "app/users/users.h"
#include "app/watch/watch.h"

namespace kesto {
namespace {

using enum Right;

// Left undefined on purpose of the match below: a handler whose result is not a CommandResult
// doesn't compile in the table.
template <typename Result>
struct Answered;
template <typename T>
struct Answered<CommandResult<T>> {
  using type = T;
};

// A handler takes the state and its argument record, or the state alone.
template <typename Handler>
struct HandlerOf;
// The void marks a handler without arguments; decoded and types both branch on it.
template <typename Result>
struct HandlerOf<Result (*)(AppState&)> {
  using Arguments = void;
  using Answer = typename Answered<Result>::type;
};
// Matches a record taken by const reference only. A handler that takes it by value or by mutable
// reference fits neither form and fails to compile.
template <typename Result, typename A>
struct HandlerOf<Result (*)(AppState&, const A&)> {
  using Arguments = A;
  using Answer = typename Answered<Result>::type;
};

// Adapts a typed handler to the CommandHandler signature. The handler is a template parameter, not
// a captured value, so each instantiation is a plain function whose address can sit in a constexpr
// table.
template <auto handler>
CommandResult<Json> decoded(AppState& state, const Args& args) {
  using Of = HandlerOf<decltype(handler)>;
  auto answer = [&] {
    if constexpr (std::is_void_v<typename Of::Arguments>) {
      // The argument object is not looked at here, so keys sent to a command without arguments are
      // ignored.
      return handler(state);
    } else {
      // The record is read in full before the handler is entered. A bad argument throws
      // ArgumentError from here, the handler never starts, and run_command turns the exception
      // into a refusal.
      return handler(state, read_arguments<typename Of::Arguments>(args));
    }
  }();
  using Answer = typename Of::Answer;
  if constexpr (std::is_same_v<Answer, Json>) {
    // The handler wrote its JSON itself, so the result passes through without encoding.
    return answer;
  } else if constexpr (std::is_void_v<Answer>) {
    // map touches a success only and passes an error through unchanged. A handler with nothing to
    // tell, such as cmd_quit_application, therefore answers JSON null.
    return answer.map([] { return Json(); });
  } else {
    return answer.map([](const Answer& value) { return codec::encode(value); });
  }
}

// The answer a handler that writes JSON itself declares in its line.
struct Written {};

// Gives the type text for one side of a command. Written stands for "use the handler's own answer
// type"; any other Declared replaces it. For app_info the handler's type is only Json, so AppInfo
// is what gets declared.
template <auto handler, typename Declared>
std::string types(codec::Declarations& declarations, CommandPart part) {
  using Of = HandlerOf<decltype(handler)>;
  using Answer =
      std::conditional_t<std::is_same_v<Declared, Written>, typename Of::Answer, Declared>;
  if (part == CommandPart::answer) {
    return declarations.answer<Answer>();
  }
  if constexpr (std::is_void_v<typename Of::Arguments>) {
    // There is no record to declare, so the text is fixed; the table's test compares it literally.
    return "Record<string, never>";
  } else {
    return declarations.arguments<typename Of::Arguments>();
  }
}

// One line. `Declared`: the answer of a handler that answers JSON it wrote itself; any other
// handler's answer is its own type.
template <auto handler, typename Declared = Written>
constexpr CommandSpec command(std::string_view name, Right right, bool blocking = false) {
  using Answer = typename HandlerOf<decltype(handler)>::Answer;
  // The != works as an exclusive or. Dropping AppInfo from the app_info line makes both sides true
  // and stops the build, and so does adding a declared answer to a handler that already returns a
  // typed one, where both sides are false.
  static_assert(std::is_same_v<Answer, Json> != std::is_same_v<Declared, Written>,
                "a handler answering JSON declares its answer; any other declares none");
  // The values are matched to CommandSpec's fields by position, so reordering that struct means
  // reordering this list.
  return {name, decoded<handler>, right, blocking, types<handler, Declared>};
}

// The right in each line is what the dispatcher checks before the handler runs, and a final true
// sends the command to spawn_blocking instead of spawn. Names must be unique: lookup stops at the
// first match, so a second line with the same name would never be reached. A new, renamed or
// re-righted command also has to be changed in the test's pinned list, which compares names and
// rights as a whole and expects 43 lines.
constexpr CommandSpec kCommands[] = {
    command<cmd_app_info, AppInfo>("app_info", anyone),
    command<cmd_get_settings, AppSettings>("get_settings", anyone),
    command<cmd_update_settings, AppSettings>("update_settings", administer),
    command<cmd_run_maintenance, MaintenanceResult>("run_maintenance", operate, true),
    command<cmd_quit_application>("quit_application", anyone),
    command<cmd_dashboard_overview, DashboardOverview>("dashboard_overview", signed_in, true),
    command<cmd_activity_series, std::vector<DayTotal>>("activity_series", signed_in),
    command<cmd_recent_logs, std::vector<LogEntry>>("recent_logs", signed_in),
    command<cmd_clear_logs>("clear_logs", operate),
    command<cmd_list_backup_jobs, std::vector<BackupJobView>>("list_backup_jobs", signed_in),
    command<cmd_get_backup_job, BackupJobView>("get_backup_job", signed_in),
    command<cmd_create_backup_job, BackupJobView>("create_backup_job", operate, true),
    command<cmd_update_backup_job, BackupJobView>("update_backup_job", operate, true),
    command<cmd_set_backup_job_enabled, BackupJobView>("set_backup_job_enabled", operate),
    command<cmd_delete_backup_job>("delete_backup_job", operate),
    command<cmd_run_backup>("run_backup", operate, true),
    command<cmd_cancel_backup>("cancel_backup", operate),
    command<cmd_list_runs>("list_runs", signed_in),
    command<cmd_latest_run_for_job>("latest_run_for_job", signed_in),
    command<cmd_run_due_jobs_now>("run_due_jobs_now", operate, true),
    command<cmd_start_watch_job>("start_watch_job", operate),
    command<cmd_stop_watch_job>("stop_watch_job", operate),
    command<cmd_watch_status>("watch_status", signed_in),
    command<cmd_watch_status_all>("watch_status_all", signed_in),
    command<cmd_list_destinations, std::vector<DestinationView>>("list_destinations", signed_in,
                                                                 true),
    command<cmd_create_destination, DestinationView>("create_destination", operate),
    command<cmd_update_destination, DestinationView>("update_destination", operate),
    command<cmd_delete_destination>("delete_destination", operate),
    command<cmd_inspect_destination_path>("inspect_destination_path", signed_in, true),
    command<cmd_storage_overview>("storage_overview", signed_in, true),
    command<cmd_list_restore_points>("list_restore_points", signed_in, true),
    command<cmd_list_restore_files>("list_restore_files", signed_in),
    command<cmd_list_restore_runs>("list_restore_runs", signed_in),
    command<cmd_restore_files>("restore_files", operate, true),
    command<cmd_verify_restore_point>("verify_restore_point", signed_in, true),
    command<cmd_has_users>("has_users", anyone),
    command<cmd_list_users, std::vector<UserView>>("list_users", anyone),
    command<cmd_create_user, UserView>("create_user", administer, true),
    command<cmd_update_user, UserView>("update_user", administer, true),
    command<cmd_delete_user>("delete_user", administer),
    command<cmd_login, SignedIn>("login", anyone, true),
    command<cmd_logout>("logout", anyone),
    command<cmd_import_legacy_users>("import_legacy_users", administer, true),
};

}  // namespace

// The span views an array with static storage, so pointers to its lines stay valid for the whole
// run. The dispatcher relies on this when a queued task keeps its CommandSpec pointer.
std::span<const CommandSpec> command_table() {
  return kCommands;
}

}  // namespace kesto
