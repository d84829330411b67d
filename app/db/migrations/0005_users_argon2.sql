ALTER TABLE local_users ADD COLUMN password_algo TEXT NOT NULL DEFAULT 'argon2id';
ALTER TABLE local_users ADD COLUMN is_initial_admin INTEGER NOT NULL DEFAULT 0;
ALTER TABLE local_users ADD COLUMN updated_at TEXT;
ALTER TABLE local_users ADD COLUMN failed_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE local_users ADD COLUMN locked_until TEXT;
