CREATE TABLE IF NOT EXISTS job_volumes (
    job_id INTEGER NOT NULL,
    side TEXT NOT NULL,
    path TEXT NOT NULL,
    volume TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    PRIMARY KEY (job_id, side),
    FOREIGN KEY (job_id) REFERENCES backup_jobs(id) ON DELETE CASCADE
);

ALTER TABLE destinations ADD COLUMN volume TEXT;
