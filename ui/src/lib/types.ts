// Records exchanged with the back end. Keys are the back end's own (snake case); argument keys
// of the commands are camel case (the Commands map of wire.gen.ts). Every record comes from
// wire.gen.ts, written from the back end's declarations; only what the screens alone use is here.

export type {
  AppInfo,
  AppSettings,
  AttentionItem,
  AttentionState,
  BackupFinished,
  BackupJobView,
  BackupProgress,
  BackupType,
  Commands,
  CreateUserRequest,
  DashboardOverview,
  DayTotal,
  DestinationKind,
  DestinationView,
  Events,
  FinishedStatus,
  Frequency,
  LegacyUser,
  LogEntry,
  LogLevel,
  LogQuery,
  LoginRequest,
  MaintenanceResult,
  PathInspection,
  RestoreFile,
  RestoreFilesRequest,
  RestorePoint,
  RestoreProgress,
  RestoreStatus,
  Role,
  RunStatus,
  RunSummary,
  RunTrigger,
  RunView,
  SaveBackupJobRequest,
  SaveDestinationRequest,
  ScanFilter,
  Schedule,
  ScheduleDto,
  ScheduledRunStarted,
  SignedIn,
  StorageOverview,
  Theme,
  UnregisteredFolder,
  UpdateUserRequest,
  UserView,
  VerificationReport,
  VolumeInfo,
  WatchChanged,
} from './wire.gen';

import type { RestoreRun as SentRestoreRun, WatchStatus as SentWatchStatus } from './wire.gen';

// The screens build watch statuses of their own from watch-changed events, which do not say
// whether the watch sees every folder.
export type WatchStatus = Omit<SentWatchStatus, 'incomplete' | 'incomplete_reason'> &
  Partial<Pick<SentWatchStatus, 'incomplete' | 'incomplete_reason'>>;

// The restore screen also reads answers written before files_failed was sent.
export type RestoreRun = Omit<SentRestoreRun, 'files_failed'> &
  Partial<Pick<SentRestoreRun, 'files_failed'>>;

export interface CommandError {
  code: string;
  message: string;
}
