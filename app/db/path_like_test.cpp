/*
 * Runs patterns and texts through SQLite's own LIKE and path_like() and requires equal answers, so
 * the database is the reference. The fixture opens a connection for each test and relies on that
 * opening to make path_like() available, since it registers nothing itself. Bound strings go
 * through compare(), while NULLs, blobs, numbers and an overlong pattern are written as SQL
 * literals, where a failed statement is also an answer to compare.
 */
#include "app/db/path_like.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/db/db.h"

namespace kesto {
namespace {

// path_like() and the database's LIKE, on the same connection, for one pattern and one text.
struct Both {
  std::optional<int64_t> like;
  std::optional<int64_t> ours;
};

class PathLikeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(":memory:");
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    db_ = std::move(*opened);
  }

  Both compare(const std::string& pattern, const std::string& text) {
    // LIKE takes the text on its left but path_like() takes the pattern first, so numbered
    // parameters let one pair of bindings serve both.
    auto select = db_->prepare("SELECT ?2 LIKE ?1, path_like(?1, ?2)");
    EXPECT_TRUE(select.has_value());
    select->bind(1, std::string_view(pattern)).bind(2, std::string_view(text));
    EXPECT_TRUE(select->step().value_or(false));
    return {select->column_optional_int64(0), select->column_optional_int64(1)};
  }

  std::unique_ptr<Connection> db_;
};

TEST_F(PathLikeTest, AnswersAsLikeDoes) {
  // For "%ab%ba%", "aba" fails because "ab" uses the first two characters and leaves only "a" for
  // "ba"; "abba" has room for both. Likewise "a%a" needs two characters, so "a" fails.
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"%notes%", "docs/My Notes.txt", true},
      {"%my_notes%", "docs/my-notes.txt", true},
      {"%my_notes%", "docs/mynotes.txt", false},
      {"docs/%.txt", "docs/a.txt", true},
      {"docs/%.txt", "docs/a.txt.bak", false},
      {"%", "", true},
      {"", "", true},
      {"_", "é", true},  // one character, two bytes
      {"__", "é", false},
      {"%été%", "Photos/Été 2024.jpg", false},  // only ASCII letters match across case
      {"%Été%", "Photos/Été 2024.jpg", true},
      {"%a%b%c%", "xxaxxbxxcxx", true},
      {"%a%b%c%", "xxcxxbxxaxx", false},
      {"a%a", "a", false},
      {"%ab%ba%", "aba", false},
      {"%ab%ba%", "abba", true},
  };
  for (const auto& c : cases) {
    const Both both = compare(c.pattern, c.text);
    EXPECT_EQ(both.like, int64_t{c.match}) << c.pattern << " / " << c.text;
    EXPECT_EQ(both.ours, both.like) << c.pattern << " / " << c.text;
  }
}

// Random patterns and texts over an alphabet of wildcards, letters of both cases, accented
// letters, malformed sequences and a NUL byte: the two must never disagree.
TEST_F(PathLikeTest, NeverDisagreesWithLike) {
  // Pieces join up: "\xC3" followed by "\x80" forms one valid character. The NUL is built with a
  // length because a "\0" literal would give an empty string.
  const std::vector<std::string> alphabet = {"a",
                                             "A",
                                             "b",
                                             "/",
                                             "%",
                                             "_",
                                             "é",
                                             "É",
                                             "\xC3",
                                             "\x80",
                                             "\xF0\x9F\x98\x80",
                                             "\xED\xA0\x80",
                                             std::string(1, '\0')};
  // A fixed seed repeats the same sequence on each run, so a disagreement can be reproduced.
  std::mt19937 random(25);
  const auto draw = [&](size_t most) {
    std::string out;
    for (size_t n = random() % (most + 1); n > 0; --n) {
      out += alphabet[random() % alphabet.size()];
    }
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string pattern = draw(6);
    const std::string text = draw(10);
    const Both both = compare(pattern, text);
    ASSERT_EQ(both.ours, both.like)
        << testing::PrintToString(pattern) << " / " << testing::PrintToString(text);
  }
}

TEST_F(PathLikeTest, KeepsLikesAnswersToNullsBlobsNumbersAndLongPatterns) {
  // The first column of the only row; nothing when the statement fails.
  const auto answer = [&](const std::string& sql) -> std::optional<std::optional<int64_t>> {
    auto select = db_->prepare(sql);
    if (!select || !select->step()) {
      return std::nullopt;
    }
    // An inner empty optional is a NULL answer and an outer one a failure, so the two never
    // compare equal.
    return select->column_optional_int64(0);
  };
  // Longer than SQLite's default pattern limit of 50000 bytes. The string must outlive `cases`,
  // which keeps only its c_str().
  const std::string long_pattern = "'" + std::string(60000, 'a') + "'";
  const struct {
    const char* pattern;
    std::string text;
  } cases[] = {{"NULL", "'a'"},  {"'a'", "NULL"}, {"'a'", "x'61'"},
               {"x'61'", "'a'"}, {"'1%'", "12"},  {long_pattern.c_str(), "'a'"}};
  for (const auto& c : cases) {
    const auto like = answer("SELECT " + c.text + " LIKE " + c.pattern);
    EXPECT_EQ(answer("SELECT path_like(" + std::string(c.pattern) + ", " + c.text + ")"), like)
        << std::string(c.pattern).substr(0, 8) << " / " << c.text;
  }
  // The loop would also pass if both calls accepted the pattern; this requires an error.
  EXPECT_FALSE(answer("SELECT path_like(" + long_pattern + ", 'a')").has_value());
}

}  // namespace
}  // namespace kesto
