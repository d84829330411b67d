ALTER TABLE backup_jobs ADD COLUMN failure_streak_runs INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_jobs ADD COLUMN failure_streak_since TEXT;
ALTER TABLE backup_jobs ADD COLUMN failure_notified_at TEXT;
