// Every back-end command and event, typed, in one place. Argument keys are the camel-case names
// the command table expects; records inside them keep their snake-case keys.
import { invoke as send, listen as receive, type Unlisten } from './bridge';
import type {
  AppSettings,
  BackupFinished,
  BackupProgress,
  Commands,
  CreateUserRequest,
  Events,
  LegacyUser,
  LogQuery,
  LoginRequest,
  RestoreFilesRequest,
  RestoreProgress,
  SaveBackupJobRequest,
  SaveDestinationRequest,
  ScheduledRunStarted,
  UpdateUserRequest,
  WatchChanged,
} from './types';

type CommandName = keyof Commands;
type ArgsOf<C extends CommandName> = Commands[C]['args'];
type AnswerOf<C extends CommandName> = Commands[C]['answer'];

// A command is called with exactly the arguments the back end reads and answers what it writes;
// one whose arguments are all optional may be called without them.
function invoke<C extends CommandName>(
  command: C,
  ...args: Record<never, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>]
): Promise<AnswerOf<C>> {
  return send<AnswerOf<C>>(command, args[0] as Record<string, unknown> | undefined);
}

function listen<E extends keyof Events>(
  event: E,
  callback: (payload: Events[E]) => void,
): Unlisten {
  return receive(event, callback);
}

export const api = {
  appInfo: () => invoke('app_info'),
  getSettings: () => invoke('get_settings'),
  updateSettings: (payload: AppSettings) => invoke('update_settings', { payload }),
  runMaintenance: () => invoke('run_maintenance'),
  quitApplication: () => invoke('quit_application'),

  dashboardOverview: () => invoke('dashboard_overview'),
  activitySeries: (days?: number) => invoke('activity_series', { days: days ?? null }),

  listBackupJobs: () => invoke('list_backup_jobs'),
  getBackupJob: (jobId: number) => invoke('get_backup_job', { jobId }),
  createBackupJob: (payload: SaveBackupJobRequest) => invoke('create_backup_job', { payload }),
  updateBackupJob: (jobId: number, payload: SaveBackupJobRequest) =>
    invoke('update_backup_job', { jobId, payload }),
  setBackupJobEnabled: (jobId: number, enabled: boolean) =>
    invoke('set_backup_job_enabled', { jobId, enabled }),
  deleteBackupJob: (jobId: number) => invoke('delete_backup_job', { jobId }),

  // confirmDeletions: the count of deletions that a mirror run stopped on, confirmed by the user.
  runBackup: (jobId: number, confirmDeletions?: number) =>
    invoke('run_backup', confirmDeletions === undefined ? { jobId } : { jobId, confirmDeletions }),
  cancelBackup: (jobId: number) => invoke('cancel_backup', { jobId }),
  listRuns: (jobId: number | null, limit?: number) =>
    invoke('list_runs', { jobId, limit: limit ?? null }),
  latestRunForJob: (jobId: number) => invoke('latest_run_for_job', { jobId }),
  recentLogs: (query?: LogQuery) => invoke('recent_logs', { query: query ?? null }),
  clearLogs: () => invoke('clear_logs'),
  runDueJobsNow: () => invoke('run_due_jobs_now'),

  startWatchJob: (jobId: number) => invoke('start_watch_job', { jobId }),
  stopWatchJob: (jobId: number) => invoke('stop_watch_job', { jobId }),
  watchStatus: (jobId: number) => invoke('watch_status', { jobId }),
  watchStatusAll: () => invoke('watch_status_all'),

  listDestinations: () => invoke('list_destinations'),
  createDestination: (payload: SaveDestinationRequest) => invoke('create_destination', { payload }),
  updateDestination: (destinationId: string, payload: SaveDestinationRequest) =>
    invoke('update_destination', { destinationId, payload }),
  deleteDestination: (destinationId: string) => invoke('delete_destination', { destinationId }),
  inspectDestinationPath: (path: string) => invoke('inspect_destination_path', { path }),
  storageOverview: () => invoke('storage_overview'),

  listRestorePoints: (jobId: number | null, limit?: number, offset?: number) =>
    invoke('list_restore_points', {
      jobId,
      limit: limit ?? null,
      ...(offset ? { offset } : {}),
    }),
  listRestoreFiles: (runId: number, search?: string, limit?: number, offset?: number) =>
    invoke('list_restore_files', {
      runId,
      search: search ?? null,
      limit: limit ?? null,
      ...(offset ? { offset } : {}),
    }),
  listRestoreRuns: (limit?: number) => invoke('list_restore_runs', { limit: limit ?? null }),
  restoreFiles: (payload: RestoreFilesRequest) => invoke('restore_files', { payload }),
  verifyRestorePoint: (runId: number) => invoke('verify_restore_point', { runId }),

  hasUsers: () => invoke('has_users'),
  listUsers: () => invoke('list_users'),
  createUser: (payload: CreateUserRequest) => invoke('create_user', { payload }),
  updateUser: (userId: string, payload: UpdateUserRequest) =>
    invoke('update_user', { userId, payload }),
  deleteUser: (userId: string) => invoke('delete_user', { userId }),
  login: (payload: LoginRequest) => invoke('login', { payload }),
  logout: (token: string) => invoke('logout', { token }),
  importLegacyUsers: (users: LegacyUser[]) => invoke('import_legacy_users', { users }),
};

export interface ShellDragPayload {
  paths: string[];
}

export const events = {
  backupProgress: (cb: (p: BackupProgress) => void): Unlisten => listen('backup-progress', cb),
  backupFinished: (cb: (p: BackupFinished) => void): Unlisten => listen('backup-finished', cb),
  restoreProgress: (cb: (p: RestoreProgress) => void): Unlisten => listen('restore-progress', cb),
  watchChanged: (cb: (p: WatchChanged) => void): Unlisten => listen('watch-changed', cb),
  scheduledRunStarted: (cb: (p: ScheduledRunStarted) => void): Unlisten =>
    listen('scheduled-run-started', cb),
  quitRequested: (cb: (p: null) => void): Unlisten => listen('quit-requested', cb),
  // The desktop shell's own events.
  windowMaximized: (cb: (p: { maximized: boolean }) => void): Unlisten =>
    receive('shell-window-maximized', cb),
  dragEnter: (cb: (p: ShellDragPayload) => void): Unlisten => receive('shell-drag-enter', cb),
  dragLeave: (cb: (p: null) => void): Unlisten => receive('shell-drag-leave', cb),
  drop: (cb: (p: ShellDragPayload) => void): Unlisten => receive('shell-drop', cb),
};
