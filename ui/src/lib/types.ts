// Records exchanged with the back end. Keys are the back end's own (snake case); argument keys
// of the commands are camel case and live in api.ts. The records the back end declares once come
// from wire.gen.ts, written from those declarations.

export type {
  LogEntry,
  LogLevel,
  LogQuery,
  MaintenanceResult,
  RestoreFilesRequest,
  RestoreProgress,
  VerificationReport,
} from './wire.gen';

export type Role = 'admin' | 'operator' | 'viewer';
export type Theme = 'system' | 'light' | 'dark';
export type BackupType = 'full' | 'differential' | 'incremental' | 'mirror';
export type Frequency = 'manual' | 'hourly' | 'daily' | 'weekly' | 'monthly';
export type RunStatus = 'running' | 'success' | 'failed' | 'canceled';
export type RunTrigger = 'manual' | 'schedule' | 'watch';
export type AttentionState =
  'healthy' | 'never_run' | 'stale' | 'failed' | 'unavailable' | 'incomplete' | 'watch_incomplete';
export type DestinationKind = 'local' | 'external' | 'network';

export interface CommandError {
  code: string;
  message: string;
}

export interface ScanFilter {
  exclude_patterns: string[];
  include_patterns: string[];
  min_size_bytes: number | null;
  max_size_bytes: number | null;
  skip_hidden: boolean;
  follow_symlinks: boolean;
}

export interface AppSettings {
  filters: ScanFilter;
  verify_after_write: boolean;
  always_rehash: boolean;
  notify_on_success: boolean;
  notify_on_failure: boolean;
  scheduler_enabled: boolean;
  log_retention_days: number;
  catalog_retention_runs: number;
  run_history_limit: number;
  minimize_to_tray: boolean;
  start_minimized: boolean;
  launch_at_login: boolean;
  confirm_quit_while_running: boolean;
  theme: Theme;
}

export interface AppInfo {
  version: string;
  name: string;
  database_path: string;
  platform: string;
}

export interface UserView {
  id: string;
  username: string;
  display_name: string;
  email: string | null;
  role: Role;
  avatar_color: string;
  created_at: string;
  last_login_at: string | null;
  is_initial_admin: boolean;
  is_locked_out: boolean;
  locked_until: string | null;
}

// The answer of a sign-in: the account, and the token of the session it opened.
export interface SignedIn extends UserView {
  session_token: string;
}

export interface CreateUserRequest {
  username: string;
  display_name: string;
  email?: string | null;
  role?: string | null;
  secret: string;
}

export interface UpdateUserRequest {
  display_name?: string | null;
  email?: string | null;
  role?: string | null;
  secret?: string | null;
}

export interface LoginRequest {
  username: string;
  secret: string;
}

export interface LegacyUser {
  username: string;
  display_name: string;
  email: string | null;
  role: string | null;
  avatar_color: string | null;
  created_at: string | null;
  last_login_at: string | null;
  password_hash: string;
  salt: string;
}

export interface ScheduleDto {
  frequency: Frequency;
  hour: number;
  minute: number;
  weekday: number | null;
  day_of_month: number | null;
}

export interface BackupJobView {
  id: number;
  name: string;
  source_path: string;
  destination_path: string;
  backup_type: BackupType;
  is_enabled: boolean;
  created_at: string;
  updated_at: string | null;
  schedule: ScheduleDto;
  watch_enabled: boolean;
  destination_id: string | null;
  filters: ScanFilter | null;
  next_run_at: string | null;
  is_running: boolean;
  is_watching: boolean;
}

export interface SaveBackupJobRequest {
  name: string;
  source_path: string;
  destination_path: string;
  backup_type: BackupType;
  is_enabled?: boolean;
  watch_enabled?: boolean;
  destination_id?: string | null;
  schedule?: ScheduleDto | null;
  filters?: ScanFilter | null;
}

export interface RunSummary {
  started_at: string;
  finished_at: string | null;
  files_scanned: number;
  files_copied: number;
  files_skipped: number;
  files_deleted: number;
  files_filtered: number;
  bytes_copied: number;
  bytes_total: number;
  files_failed: number;
}

export interface RunView {
  id: number;
  job_id: number;
  status: RunStatus;
  backup_type: BackupType;
  trigger: RunTrigger;
  error_message: string | null;
  summary: RunSummary;
}

export interface WatchStatus {
  job_id: number;
  running: boolean;
  needs_backup: boolean;
  pending_files: number;
  incomplete?: boolean;
  incomplete_reason?: string | null;
}

export interface StorageOverview {
  total_bytes: number;
  available_bytes: number;
  used_bytes: number;
  used_percent: number;
  destinations_online: number;
  destinations_offline: number;
  // Only in the answer of storage_overview: the folders counted above that no registered
  // destination holds.
  unregistered_folders?: UnregisteredFolder[];
}

export interface UnregisteredFolder {
  path: string;
  status: PathInspection;
  job_ids: number[];
  last_backup_at: string | null;
  stored_bytes: number;
}

export interface AttentionItem {
  job_id: number;
  job_name: string;
  state: AttentionState;
  last_success_at: string | null;
  message: string;
}

export interface DashboardOverview {
  jobs_total: number;
  jobs_enabled: number;
  jobs_watching: number;
  pending_files: number;
  running_job_ids: number[];
  bytes_copied_7d: number;
  runs_7d: number;
  failures_7d: number;
  storage: StorageOverview;
  attention: AttentionItem[];
  next_run_at: string | null;
}

export interface DayTotal {
  day: string;
  bytes_copied: number;
  files_copied: number;
  runs: number;
  failures: number;
  failed_bytes_copied: number; // the part of bytes_copied written by runs that failed
}

export interface VolumeInfo {
  mount_point: string;
  total_bytes: number;
  available_bytes: number;
  used_bytes: number;
  used_percent: number;
  file_system: string;
  is_removable: boolean;
}

export interface PathInspection {
  path: string;
  exists: boolean;
  writable: boolean;
  volume: VolumeInfo | null;
  problem: string | null;
  // Entries directly in the folder, counted up to 10 000; null when it cannot be listed.
  entry_count: number | null;
}

export interface DestinationView {
  id: string;
  name: string;
  path: string;
  kind: DestinationKind;
  created_at: string;
  last_seen_at: string | null;
  status: PathInspection;
  job_count: number;
  last_backup_at: string | null;
  stored_bytes: number;
}

export interface SaveDestinationRequest {
  name: string;
  path: string;
  kind?: DestinationKind | null;
}

export interface BackupProgress {
  job_id: number;
  run_id: number;
  files_scanned: number;
  files_copied: number;
  files_skipped: number;
  files_deleted: number;
  bytes_copied: number;
  bytes_total: number;
}

export interface BackupFinished {
  job_id: number;
  run_id: number;
  status: 'success' | 'failed' | 'canceled';
  error?: string;
}

export interface WatchChanged {
  job_id: number;
  pending_files: number;
  paths: string[];
  summary: string;
}

export interface ScheduledRunStarted {
  job_id: number;
  job_name: string;
}

export interface RestorePoint {
  run_id: number;
  job_id: number;
  job_name: string;
  backup_type: BackupType;
  finished_at: string | null;
  file_count: number;
  bytes_total: number;
  destination_available: boolean;
  destination_path: string;
}

export interface RestoreFile {
  file_path: string;
  file_size: number;
  modified_at: string | null;
  version: number;
  available: boolean;
}

export interface RestoreRun {
  restore_id: number;
  job_id: number | null;
  source_run_id: number | null;
  target_path: string;
  status: 'running' | 'success' | 'failed';
  started_at: string;
  finished_at: string | null;
  files_requested: number;
  files_restored: number;
  files_skipped: number;
  files_missing: number;
  files_corrupted: number;
  bytes_restored: number;
  error_message: string | null;
}
