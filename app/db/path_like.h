// path_like(pattern, text): the SQL function that searches in catalogue paths. It answers exactly
// what `text LIKE pattern` answers with the database's own LIKE (no ESCAPE; "%" any run of
// characters, "_" one character, ASCII letters matched across case, other characters as they are;
// a BLOB never matches; NULL with a NULL argument), several times faster: a pattern is compiled
// once per statement, and a text is read once per row instead of once per place the pattern could
// start. A search that no index can serve reads every path of a restore point, so that speed is
// the search's speed. Registered on every connection of the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kesto {

// A LIKE pattern in the form the matcher uses.
class LikePattern {
 public:
  explicit LikePattern(std::string_view pattern);

  // True when text LIKE pattern. Both are read up to their first NUL byte, as the database does.
  bool matches(std::string_view text) const;

  // What "_" stands for among the code points of a run.
  static constexpr uint32_t kAnyOne = 0xFFFFFFFF;

 private:
  template <typename Chars>
  bool matches_chars(Chars chars, size_t size) const;

  // Runs of characters between two "%": each a folded code point, or kAnyOne for "_".
  std::vector<std::vector<uint32_t>> runs_;
  bool has_percent_ = false;
};

// Adds path_like() to the connection; the database's result code.
int register_path_like(sqlite3* db);

}  // namespace kesto
