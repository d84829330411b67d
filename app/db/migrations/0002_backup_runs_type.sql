ALTER TABLE backup_runs ADD COLUMN backup_type TEXT NOT NULL DEFAULT 'full';

CREATE INDEX IF NOT EXISTS idx_backup_runs_job_status_type ON backup_runs(job_id, status, backup_type);
