ALTER TABLE job_volumes ADD COLUMN mount_point TEXT;
ALTER TABLE job_volumes ADD COLUMN label TEXT;
ALTER TABLE job_volumes ADD COLUMN moved_at TEXT;

CREATE TABLE IF NOT EXISTS disk_waits (
    job_id INTEGER PRIMARY KEY,
    label TEXT NOT NULL,
    since TEXT NOT NULL,
    FOREIGN KEY (job_id) REFERENCES backup_jobs(id) ON DELETE CASCADE
);
