-- A failure streak's length on a clock that only moves forward: the time added up from one failed
-- run to the next, leaving out steps backwards of the wall clock; the wall-clock end of its latest
-- failed run, where the next step starts; and its length when the user was last told.
ALTER TABLE backup_jobs ADD COLUMN failure_streak_seen_at TEXT;
ALTER TABLE backup_jobs ADD COLUMN failure_streak_length_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_jobs ADD COLUMN failure_notified_length_ms INTEGER NOT NULL DEFAULT 0;
-- A streak under way goes on from its first failed run, so that its next one adds the whole time
-- since; its last notice keeps its distance from that start.
UPDATE backup_jobs SET failure_streak_seen_at = failure_streak_since,
    failure_notified_length_ms = coalesce(max(0, CAST(round((julianday(failure_notified_at) -
        julianday(failure_streak_since)) * 86400000) AS INTEGER)), 0)
WHERE failure_streak_runs > 0;
