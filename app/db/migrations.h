// The schema's forward-only migrations, compiled into the program, and the runner that applies the
// missing ones in version order, each in its own transaction, with a bookkeeping table that records
// the SHA-384 checksum of each applied text so that an edited migration is detected.
// Runs once per opening of the database, before anything else uses it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kesto {

class Connection;
class DbPool;

struct Migration {
  int64_t version;
  std::string description;
  std::string_view sql;
};

// The migrations compiled into the program, in ascending version order. A file named
// "0002_backup_runs_type.sql" is version 2 with the description "backup runs type".
const std::vector<Migration>& compiled_migrations();

// The 48-byte SHA-384 digest of a migration's text, byte for byte.
std::string migration_checksum(std::string_view sql);

// Applies what is missing on one connection. The error is a text naming the faulty version or the
// database's own wording.
tl::expected<void, std::string> run_migrations(Connection& connection,
                                               std::span<const Migration> migrations);
tl::expected<void, std::string> run_migrations(const DbPool& pool);

// open_database: opens the pool on `path` and migrates it; the French start-up error otherwise.
tl::expected<DbPool, std::string> open_database(const std::string& path);

}  // namespace kesto
