CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS destinations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'local',
    created_at TEXT NOT NULL,
    last_seen_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_destinations_path ON destinations(path);

ALTER TABLE backup_jobs ADD COLUMN schedule_frequency TEXT NOT NULL DEFAULT 'manual';
ALTER TABLE backup_jobs ADD COLUMN schedule_hour INTEGER NOT NULL DEFAULT 2;
ALTER TABLE backup_jobs ADD COLUMN schedule_minute INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_jobs ADD COLUMN schedule_weekday INTEGER;
ALTER TABLE backup_jobs ADD COLUMN schedule_day_of_month INTEGER;
ALTER TABLE backup_jobs ADD COLUMN watch_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_jobs ADD COLUMN destination_id TEXT;
ALTER TABLE backup_jobs ADD COLUMN filter_json TEXT;
ALTER TABLE backup_jobs ADD COLUMN updated_at TEXT;

ALTER TABLE backup_runs ADD COLUMN files_skipped INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_runs ADD COLUMN files_deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_runs ADD COLUMN files_filtered INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_runs ADD COLUMN bytes_total INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_runs ADD COLUMN trigger_source TEXT NOT NULL DEFAULT 'manual';

CREATE INDEX IF NOT EXISTS idx_backup_runs_job_started ON backup_runs(job_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_backup_logs_created_at ON backup_logs(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_file_catalog_run_path ON file_catalog(run_id, file_path);

CREATE TABLE IF NOT EXISTS restore_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER,
    source_run_id INTEGER,
    target_path TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    files_requested INTEGER NOT NULL DEFAULT 0,
    files_restored INTEGER NOT NULL DEFAULT 0,
    files_skipped INTEGER NOT NULL DEFAULT 0,
    files_missing INTEGER NOT NULL DEFAULT 0,
    files_corrupted INTEGER NOT NULL DEFAULT 0,
    bytes_restored INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    FOREIGN KEY (job_id) REFERENCES backup_jobs(id) ON DELETE SET NULL,
    FOREIGN KEY (source_run_id) REFERENCES backup_runs(id) ON DELETE SET NULL
);

CREATE INDEX IF NOT EXISTS idx_restore_runs_job ON restore_runs(job_id, started_at DESC);
