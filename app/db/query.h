// Statements in one call: bind the values in order, run, decode each row with a function that
// reads its columns in order, and answer in the commands' result type (a database failure becomes
// CommandError::database). Each helper comes in two forms: on a Connection, for statements inside
// a transaction, and on a DbPool, which takes a pooled connection for the one statement.
//
// Safe from any thread in the DbPool form; a Connection belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/command_error.h"
#include "app/db/db.h"

namespace kesto {

// Reads a row's columns in the order of the statement's SELECT.
class Row {
 public:
  explicit Row(const Statement& statement) : statement_(statement) {}

  int64_t i64() { return statement_.column_int64(column_++); }
  bool boolean() { return statement_.column_int64(column_++) != 0; }
  double real() { return statement_.column_double(column_++); }
  // A stored count or size: a negative value reads as 0.
  uint64_t count() { return static_cast<uint64_t>(std::max<int64_t>(i64(), 0)); }
  std::string text() { return statement_.column_text(column_++); }
  // Valid until the next row: for values that are copied or compared at once.
  std::string_view view() { return statement_.column_view(column_++); }
  std::optional<int64_t> optional_i64() { return statement_.column_optional_int64(column_++); }
  std::optional<std::string> optional_text() { return statement_.column_optional_text(column_++); }
  // Valid until the next row, as view().
  std::optional<std::string_view> optional_view() {
    return statement_.column_optional_view(column_++);
  }
  void skip(int columns = 1) { column_ += columns; }

 private:
  const Statement& statement_;
  int column_ = 0;
};

// Binds `values` to parameters 1, 2, … in order.
template <typename... Values>
Statement& bind_all(Statement& statement, const Values&... values) {
  int index = 0;
  (statement.bind(++index, values), ...);
  return statement;
}

namespace detail {

template <typename Decode>
using Decoded = std::invoke_result_t<Decode, Row&>;

inline tl::unexpected<CommandError> database(const DbError& error) {
  return tl::unexpected(CommandError::database(error));
}

template <typename Body>
auto with_connection(const DbPool& pool, Body body) -> decltype(body(std::declval<Connection&>())) {
  auto connection = pool.acquire();
  if (!connection) {
    return database(connection.error());
  }
  return body(**connection);
}

}  // namespace detail

// Prepares `sql`, binds `values` and hands each row to `visit` until it answers false. Also the
// form for a large result read once, without keeping every row.
template <typename Visit, typename... Values>
CommandResult<void> for_each_row(Connection& connection, std::string_view sql, Visit visit,
                                 const Values&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return detail::database(statement.error());
  }
  bind_all(*statement, values...);
  for (;;) {
    auto row = statement->step();
    if (!row) {
      return detail::database(row.error());
    }
    Row columns(*statement);
    if (!*row || !visit(columns)) {
      return {};
    }
  }
}

// Every row, decoded in order.
template <typename Decode, typename... Values>
CommandResult<std::vector<detail::Decoded<Decode>>> query_all(Connection& connection,
                                                              std::string_view sql, Decode decode,
                                                              const Values&... values) {
  std::vector<detail::Decoded<Decode>> rows;
  auto read = for_each_row(
      connection, sql,
      [&](Row& row) {
        rows.push_back(decode(row));
        return true;
      },
      values...);
  return read.map([&] { return std::move(rows); });
}

// The first row, decoded; nothing when there is none. The statement is not stepped further.
template <typename Decode, typename... Values>
CommandResult<std::optional<detail::Decoded<Decode>>> query_one(Connection& connection,
                                                                std::string_view sql, Decode decode,
                                                                const Values&... values) {
  std::optional<detail::Decoded<Decode>> first;
  auto read = for_each_row(
      connection, sql,
      [&](Row& row) {
        first = decode(row);
        return false;
      },
      values...);
  return read.map([&] { return std::move(first); });
}

// Runs a statement that answers no rows: the number of rows it changed.
template <typename... Values>
CommandResult<int64_t> execute(Connection& connection, std::string_view sql,
                               const Values&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return detail::database(statement.error());
  }
  if (auto done = bind_all(*statement, values...).run(); !done) {
    return detail::database(done.error());
  }
  return connection.changes();
}

template <typename Decode, typename... Values>
auto query_all(const DbPool& pool, std::string_view sql, Decode decode, const Values&... values) {
  return detail::with_connection(
      pool, [&](Connection& connection) { return query_all(connection, sql, decode, values...); });
}

template <typename Decode, typename... Values>
auto query_one(const DbPool& pool, std::string_view sql, Decode decode, const Values&... values) {
  return detail::with_connection(
      pool, [&](Connection& connection) { return query_one(connection, sql, decode, values...); });
}

template <typename... Values>
CommandResult<int64_t> execute(const DbPool& pool, std::string_view sql, const Values&... values) {
  return detail::with_connection(
      pool, [&](Connection& connection) { return execute(connection, sql, values...); });
}

// Runs `body(connection)` inside BEGIN IMMEDIATE … COMMIT on one pooled connection; `body` answers
// a CommandResult. Rolled back when the body answers an error or the commit fails.
template <typename Body>
auto in_transaction(const DbPool& pool, Body body) -> std::invoke_result_t<Body, Connection&> {
  using Result = std::invoke_result_t<Body, Connection&>;
  return detail::with_connection(pool, [&](Connection& connection) -> Result {
    auto transaction = connection.begin();
    if (!transaction) {
      return detail::database(transaction.error());
    }
    auto result = body(connection);
    if (!result) {
      return result;
    }
    if (auto committed = transaction->commit(); !committed) {
      return detail::database(committed.error());
    }
    return result;
  });
}

}  // namespace kesto
