/*
 * Turns the embedded SQL files into a list of migrations and applies those a database has not
 * recorded yet. open_database opens the pool and passes it to run_migrations, which creates and
 * reads the bookkeeping table, refuses versions it does not know, then walks the list, comparing
 * checksums of recorded versions and calling apply for the others. Nothing here sorts the list, so
 * its order is the order of application. The first error ends the run as a text, while migrations
 * committed before it stay.
 */
#include "app/db/migrations.h"

#include <chrono>
#include <span>
#include <utility>

#include <openssl/evp.h>

#include "app/db/db.h"

namespace kesto {

namespace db {
// Each pair is a file name and its SQL text. The migrations keep views of the texts, so the
// storage behind them must last as long as the program.
std::span<const std::pair<std::string_view, std::string_view>> embedded_migration_files();
}

namespace {

// This runs at every opening, hence IF NOT EXISTS. The primary key refuses a second row for the
// same version.
constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ");";

// Splits the name at its first underscore. In "0002_backup_runs_type.sql" that is position 4 and
// ".sql" starts at 21, so the 16 characters from position 5 become the description. std::stoll
// reads base 10, so "0002" gives 2, and it throws when the name does not start with a number.
Migration from_file(std::string_view name, std::string_view sql) {
  const size_t underscore = name.find('_');
  const size_t dot = name.rfind(".sql");
  Migration migration{std::stoll(std::string(name.substr(0, underscore))), "", sql};
  std::string description(name.substr(underscore + 1, dot - underscore - 1));
  for (char& c : description) {
    if (c == '_') {
      c = ' ';
    }
  }
  migration.description = std::move(description);
  return migration;
}

tl::expected<void, std::string> fail(const DbError& error) {
  return tl::unexpected(error.text);
}

// The checksum holds the raw digest bytes, directly comparable with the result of
// migration_checksum.
struct Applied {
  int64_t version;
  std::string checksum;
};

// Looks for an unsuccessful row before reading the rest, since such a database needs repair by
// hand. With versions 2 and 3 both marked, the ordering makes the message name 2.
tl::expected<std::vector<Applied>, std::string> read_bookkeeping(Connection& connection) {
  auto partial = connection.prepare(
      "SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!partial) {
    return tl::unexpected(partial.error().text);
  }
  // step() has three outcomes: an error, true for a row and false at the end of the rows.
  auto row = partial->step();
  if (!row) {
    return tl::unexpected(row.error().text);
  }
  if (*row) {
    return tl::unexpected("la migration " + std::to_string(partial->column_int64(0)) +
                          " n'a été appliquée qu'en partie ; corrigez la base puis supprimez sa "
                          "ligne de la table _schema_migrations");
  }
  auto all =
      connection.prepare("SELECT version, checksum FROM _schema_migrations ORDER BY version");
  if (!all) {
    return tl::unexpected(all.error().text);
  }
  std::vector<Applied> applied;
  while (true) {
    auto next = all->step();
    if (!next) {
      return tl::unexpected(next.error().text);
    }
    if (!*next) {
      break;
    }
    applied.push_back({all->column_int64(0), all->column_blob(1)});
  }
  return applied;
}

// The SQL and its bookkeeping row share one transaction, so they are stored together or not at
// all. A return before the commit destroys `transaction`, which rolls everything back.
tl::expected<void, std::string> apply(Connection& connection, const Migration& migration) {
  const auto started = std::chrono::steady_clock::now();
  auto transaction = connection.begin();
  if (!transaction) {
    return fail(transaction.error());
  }
  if (auto done = connection.execute(migration.sql); !done) {
    return fail(done.error());
  }
  const std::string checksum = migration_checksum(migration.sql);
  // The duration is unknown until the commit is done, so -1 holds its place.
  auto insert = connection.prepare(
      "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?1, ?2, TRUE, ?3, -1)");
  if (!insert) {
    return fail(insert.error());
  }
  insert->bind(1, migration.version)
      .bind(2, migration.description)
      .bind_blob(3, checksum.data(), checksum.size());
  if (auto done = insert->run(); !done) {
    return fail(done.error());
  }
  if (auto done = transaction->commit(); !done) {
    return fail(done.error());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  // The measured time includes the commit and can only be written after it. If this update fails,
  // the migration itself remains applied and recorded.
  auto timing =
      connection.prepare("UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2");
  if (!timing) {
    return fail(timing.error());
  }
  timing->bind(1, static_cast<int64_t>(elapsed.count())).bind(2, migration.version);
  if (auto done = timing->run(); !done) {
    return fail(done.error());
  }
  return {};
}

}  // namespace

const std::vector<Migration>& compiled_migrations() {
  // Built once, on the first call, and kept until the program ends, so references and spans into
  // the list stay valid.
  static const std::vector<Migration> migrations = [] {
    std::vector<Migration> list;
    for (const auto& [name, sql] : db::embedded_migration_files()) {
      list.push_back(from_file(name, sql));
    }
    return list;
  }();
  return migrations;
}

std::string migration_checksum(std::string_view sql) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(sql.data(), sql.size(), digest, &size, EVP_sha384(), nullptr);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

tl::expected<void, std::string> run_migrations(Connection& connection,
                                               std::span<const Migration> migrations) {
  if (auto done = connection.execute(kCreateBookkeeping); !done) {
    return fail(done.error());
  }
  auto applied = read_bookkeeping(connection);
  if (!applied) {
    return tl::unexpected(applied.error());
  }
  auto find_compiled = [&](int64_t version) -> const Migration* {
    for (const auto& m : migrations) {
      if (m.version == version) {
        return &m;
      }
    }
    return nullptr;
  };
  // This check comes before any migration is applied, so a database with a version unknown to the
  // program keeps its schema untouched.
  for (const auto& row : *applied) {
    if (find_compiled(row.version) == nullptr) {
      return tl::unexpected("la migration " + std::to_string(row.version) +
                            " a été appliquée mais ne fait pas partie de ce programme");
    }
  }
  for (const auto& migration : migrations) {
    const Applied* recorded = nullptr;
    for (const auto& row : *applied) {
      if (row.version == migration.version) {
        recorded = &row;
      }
    }
    if (recorded != nullptr) {
      if (recorded->checksum != migration_checksum(migration.sql)) {
        return tl::unexpected("la migration " + std::to_string(migration.version) +
                              " a été appliquée mais a été modifiée depuis");
      }
      continue;
    }
    if (auto done = apply(connection, migration); !done) {
      return done;
    }
  }
  return {};
}

tl::expected<void, std::string> run_migrations(const DbPool& pool) {
  auto connection = pool.acquire();
  if (!connection) {
    return tl::unexpected(connection.error().text);
  }
  return run_migrations(**connection, compiled_migrations());
}

tl::expected<DbPool, std::string> open_database(const std::string& path) {
  auto pool = DbPool::open(path);
  if (!pool) {
    return tl::unexpected("connexion impossible à la base " + path + " : " + pool.error().text);
  }
  if (auto migrated = run_migrations(*pool); !migrated) {
    return tl::unexpected("échec des migrations de la base : " + migrated.error());
  }
  // The two expected types differ in their error, so the pool itself is moved from one into the
  // other.
  return std::move(*pool);
}

}  // namespace kesto
