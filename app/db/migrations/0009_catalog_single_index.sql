-- Every lookup of a run's catalogue is served by idx_file_catalog_run_path, whose first column is
-- run_id: the index on run_id alone only cost every catalogue row one more index entry to write.
DROP INDEX IF EXISTS idx_file_catalog_run_id;
