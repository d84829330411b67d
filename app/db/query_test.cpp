/*
 * These tests run the query helpers against a real SQLite file. The fixture opens a fresh pool and
 * creates the items table before each test, which then writes through execute and reads back
 * through query_all or query_one. They cover binding and decoding, error answers and transaction
 * rollback.
 */
#include "app/db/query.h"

#include <gtest/gtest.h>

#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::TempDir;

struct Item {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> size;
  bool operator==(const Item&) const = default;
};

// The getters take no column index, so they must be called in the order of the SELECT list: id,
// name, size.
Item decode_item(Row& row) {
  Item item;
  item.id = row.i64();
  item.name = row.text();
  item.size = row.optional_i64();
  return item;
}

constexpr std::string_view kSelectItems =
    "SELECT id, name, size FROM items WHERE id >= ? ORDER BY id";

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DbPool::open((dir_.path() / "q.sqlite3").string());
    ASSERT_TRUE(opened);
    pool_.emplace(std::move(*opened));
    ASSERT_TRUE(execute(*pool_,
                        "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                        "size INTEGER)"));
  }

  // Declared before pool_, so it is destroyed after it: the pool goes first, then the folder
  // holding its file.
  TempDir dir_;
  std::optional<DbPool> pool_;
};

TEST_F(QueryTest, BindsInOrderAndDecodesEveryRow) {
  ASSERT_EQ(execute(*pool_, "INSERT INTO items (name, size) VALUES (?, ?), (?, ?)", "a",
                    int64_t{10}, std::string("b"), std::nullopt),
            2);
  EXPECT_EQ(query_all(*pool_, kSelectItems, decode_item, int64_t{0}),
            (std::vector<Item>{{1, "a", 10}, {2, "b", std::nullopt}}));
  // From id 2 only "b" matches; from id 3 no row does, which is an empty answer and not an error.
  EXPECT_EQ(query_one(*pool_, kSelectItems, decode_item, int64_t{2}), Item({2, "b", {}}));
  EXPECT_EQ(query_one(*pool_, kSelectItems, decode_item, int64_t{3}), std::nullopt);
}

TEST_F(QueryTest, AFailedStatementAnswersTheDatabaseError) {
  const auto read = query_all(*pool_, "SELECT nope FROM items", decode_item);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "database");
  // value_or lets an absent detail fail this check instead of reading an empty optional.
  EXPECT_NE(read.error().detail.value_or("").find("nope"), std::string::npos);
}

TEST_F(QueryTest, ATransactionKeepsAllOrNothing) {
  const auto insert = [](Connection& connection, const char* name) {
    return execute(connection, "INSERT INTO items (name) VALUES (?)", name);
  };
  const auto refused = in_transaction(*pool_, [&](Connection& connection) -> CommandResult<int> {
    if (auto done = insert(connection, "kept?"); !done) {
      return tl::unexpected(done.error());
    }
    // The insert above has succeeded by now; returning an error must undo it, so "kept?" is absent
    // from the final read.
    return tl::unexpected(CommandError::conflict("non"));
  });
  EXPECT_FALSE(refused);
  const auto committed = in_transaction(*pool_, [&](Connection& connection) {
    return insert(connection, "one").and_then([&](int64_t) { return insert(connection, "two"); });
  });
  EXPECT_TRUE(committed);
  const auto names =
      query_all(*pool_, "SELECT name FROM items ORDER BY id", [](Row& row) { return row.text(); });
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace kesto
