-- What a change check and a faithful restore need of each catalogued file beyond its size, time
-- and digest: its permission bits, its status-change time (nanoseconds since 1970) and its inode.
-- Rows written before have none, and their files are read again once.
ALTER TABLE file_catalog ADD COLUMN file_mode INTEGER;
ALTER TABLE file_catalog ADD COLUMN changed_ns INTEGER;
ALTER TABLE file_catalog ADD COLUMN file_inode INTEGER;
-- Files of a run whose content changed under the same name: many at once is worth telling.
ALTER TABLE backup_runs ADD COLUMN files_overwritten INTEGER NOT NULL DEFAULT 0;
