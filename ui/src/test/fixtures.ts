import type { BackupJobView, DashboardOverview, RunView, UserView, WatchStatus } from '@/lib/types';

export function user(overrides: Partial<UserView> = {}): UserView {
  return {
    id: 'u-1',
    username: 'anna',
    display_name: 'Anna Martin',
    email: null,
    role: 'admin',
    avatar_color: 'bg-cyan-500',
    created_at: '2025-01-01T10:00:00+00:00',
    last_login_at: null,
    is_initial_admin: true,
    is_locked_out: false,
    locked_until: null,
    ...overrides,
  };
}

export function job(overrides: Partial<BackupJobView> = {}): BackupJobView {
  return {
    id: 1,
    name: 'Documents',
    source_path: '/home/anna/Documents',
    destination_path: '/media/disque/sauvegardes',
    backup_type: 'incremental',
    is_enabled: true,
    created_at: '2025-01-01T10:00:00+00:00',
    updated_at: null,
    schedule: { frequency: 'manual', hour: 2, minute: 0, weekday: null, day_of_month: null },
    watch_enabled: false,
    destination_id: null,
    filters: null,
    next_run_at: null,
    is_running: false,
    is_watching: false,
    ...overrides,
  };
}

export function overview(overrides: Partial<DashboardOverview> = {}): DashboardOverview {
  return {
    jobs_total: 1,
    jobs_enabled: 1,
    jobs_watching: 0,
    pending_files: 0,
    running_job_ids: [],
    bytes_copied_7d: 0,
    runs_7d: 0,
    failures_7d: 0,
    storage: {
      total_bytes: 0,
      available_bytes: 0,
      used_bytes: 0,
      used_percent: 0,
      destinations_online: 0,
      destinations_offline: 0,
    },
    attention: [],
    next_run_at: null,
    ...overrides,
  };
}

export function run(overrides: Partial<RunView> = {}): RunView {
  return {
    id: 10,
    job_id: 1,
    status: 'success',
    backup_type: 'incremental',
    trigger: 'manual',
    error_message: null,
    summary: {
      started_at: '2025-01-02T10:00:00+00:00',
      finished_at: '2025-01-02T10:01:05+00:00',
      files_scanned: 12,
      files_copied: 3,
      files_skipped: 9,
      files_deleted: 0,
      files_filtered: 0,
      bytes_copied: 1536,
      bytes_total: 4096,
      files_failed: 0,
    },
    ...overrides,
  };
}

export function watchStatus(overrides: Partial<WatchStatus> = {}): WatchStatus {
  return {
    job_id: 1,
    running: true,
    needs_backup: false,
    pending_files: 0,
    incomplete: false,
    incomplete_reason: null,
    ...overrides,
  };
}
