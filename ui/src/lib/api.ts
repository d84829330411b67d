// Every back-end command and event, typed, in one place. Argument keys are the camel-case names
// the command table expects; records inside them keep their snake-case keys.
import { invoke, listen, type Unlisten } from './bridge';
import type {
  AppInfo,
  AppSettings,
  BackupFinished,
  BackupJobView,
  BackupProgress,
  CreateUserRequest,
  DashboardOverview,
  DayTotal,
  DestinationView,
  LegacyUser,
  LogEntry,
  LogQuery,
  LoginRequest,
  MaintenanceResult,
  PathInspection,
  RestoreFile,
  RestoreFilesRequest,
  RestorePoint,
  RestoreProgress,
  RestoreRun,
  RunView,
  SaveBackupJobRequest,
  SaveDestinationRequest,
  ScheduledRunStarted,
  SignedIn,
  StorageOverview,
  UpdateUserRequest,
  UserView,
  VerificationReport,
  WatchChanged,
  WatchStatus,
} from './types';

export const api = {
  appInfo: () => invoke<AppInfo>('app_info'),
  getSettings: () => invoke<AppSettings>('get_settings'),
  updateSettings: (payload: AppSettings) => invoke<AppSettings>('update_settings', { payload }),
  runMaintenance: () => invoke<MaintenanceResult>('run_maintenance'),
  quitApplication: () => invoke<null>('quit_application'),

  dashboardOverview: () => invoke<DashboardOverview>('dashboard_overview'),
  activitySeries: (days?: number) => invoke<DayTotal[]>('activity_series', { days: days ?? null }),

  listBackupJobs: () => invoke<BackupJobView[]>('list_backup_jobs'),
  getBackupJob: (jobId: number) => invoke<BackupJobView>('get_backup_job', { jobId }),
  createBackupJob: (payload: SaveBackupJobRequest) =>
    invoke<BackupJobView>('create_backup_job', { payload }),
  updateBackupJob: (jobId: number, payload: SaveBackupJobRequest) =>
    invoke<BackupJobView>('update_backup_job', { jobId, payload }),
  setBackupJobEnabled: (jobId: number, enabled: boolean) =>
    invoke<BackupJobView>('set_backup_job_enabled', { jobId, enabled }),
  deleteBackupJob: (jobId: number) => invoke<null>('delete_backup_job', { jobId }),

  // confirmDeletions: the count of deletions that a mirror run stopped on, confirmed by the user.
  runBackup: (jobId: number, confirmDeletions?: number) =>
    invoke<RunView>(
      'run_backup',
      confirmDeletions === undefined ? { jobId } : { jobId, confirmDeletions },
    ),
  cancelBackup: (jobId: number) => invoke<null>('cancel_backup', { jobId }),
  listRuns: (jobId: number | null, limit?: number) =>
    invoke<RunView[]>('list_runs', { jobId, limit: limit ?? null }),
  latestRunForJob: (jobId: number) => invoke<RunView | null>('latest_run_for_job', { jobId }),
  recentLogs: (query?: LogQuery) => invoke<LogEntry[]>('recent_logs', { query: query ?? null }),
  clearLogs: () => invoke<number>('clear_logs'),
  runDueJobsNow: () => invoke<number>('run_due_jobs_now'),

  startWatchJob: (jobId: number) => invoke<WatchStatus>('start_watch_job', { jobId }),
  stopWatchJob: (jobId: number) => invoke<WatchStatus>('stop_watch_job', { jobId }),
  watchStatus: (jobId: number) => invoke<WatchStatus>('watch_status', { jobId }),
  watchStatusAll: () => invoke<WatchStatus[]>('watch_status_all'),

  listDestinations: () => invoke<DestinationView[]>('list_destinations'),
  createDestination: (payload: SaveDestinationRequest) =>
    invoke<DestinationView>('create_destination', { payload }),
  updateDestination: (destinationId: string, payload: SaveDestinationRequest) =>
    invoke<DestinationView>('update_destination', { destinationId, payload }),
  deleteDestination: (destinationId: string) =>
    invoke<null>('delete_destination', { destinationId }),
  inspectDestinationPath: (path: string) =>
    invoke<PathInspection>('inspect_destination_path', { path }),
  storageOverview: () => invoke<StorageOverview>('storage_overview'),

  listRestorePoints: (jobId: number | null, limit?: number, offset?: number) =>
    invoke<RestorePoint[]>('list_restore_points', {
      jobId,
      limit: limit ?? null,
      ...(offset ? { offset } : {}),
    }),
  listRestoreFiles: (runId: number, search?: string, limit?: number, offset?: number) =>
    invoke<RestoreFile[]>('list_restore_files', {
      runId,
      search: search ?? null,
      limit: limit ?? null,
      ...(offset ? { offset } : {}),
    }),
  listRestoreRuns: (limit?: number) =>
    invoke<RestoreRun[]>('list_restore_runs', { limit: limit ?? null }),
  restoreFiles: (payload: RestoreFilesRequest) => invoke<RestoreRun>('restore_files', { payload }),
  verifyRestorePoint: (runId: number) =>
    invoke<VerificationReport>('verify_restore_point', { runId }),

  hasUsers: () => invoke<boolean>('has_users'),
  listUsers: () => invoke<UserView[]>('list_users'),
  createUser: (payload: CreateUserRequest) => invoke<UserView>('create_user', { payload }),
  updateUser: (userId: string, payload: UpdateUserRequest) =>
    invoke<UserView>('update_user', { userId, payload }),
  deleteUser: (userId: string) => invoke<null>('delete_user', { userId }),
  login: (payload: LoginRequest) => invoke<SignedIn>('login', { payload }),
  logout: (token: string) => invoke<null>('logout', { token }),
  importLegacyUsers: (users: LegacyUser[]) => invoke<number>('import_legacy_users', { users }),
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
  windowMaximized: (cb: (p: { maximized: boolean }) => void): Unlisten =>
    listen('shell-window-maximized', cb),
  dragEnter: (cb: (p: ShellDragPayload) => void): Unlisten => listen('shell-drag-enter', cb),
  dragLeave: (cb: (p: null) => void): Unlisten => listen('shell-drag-leave', cb),
  drop: (cb: (p: ShellDragPayload) => void): Unlisten => listen('shell-drop', cb),
};
