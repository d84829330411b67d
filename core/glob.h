// The glob patterns of the scan filter, compiled once and then matched against many paths. Internal
// to core/ (the filter is the public face). A GlobPattern is immutable once made: matching is
// const, allocates nothing and is safe from any number of threads.
//
// Syntax: "?" matches one character, "*" any sequence (both also match "/"); "[...]" matches one
// character of a set with ranges ("[0-9]"), negated by a leading "!"; a "]" right after "[" or "[!"
// belongs to the set, a "-" first or last in it is literal. "**" must be a whole part of the
// pattern: "**/" matches zero or more leading folders ("a/**/b" matches a/b and a/x/y/b), a final
// "/**" matches everything below ("a/**" matches a/x/y but not a), and "**" alone matches anything.
// Invalid: an unclosed "[", "**" glued to other characters, three or more stars in a row. "\" and
// "/" are the same separator. Matching is anchored at both ends and case-sensitive; the text is the
// slash form of a path (UTF-8).
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto {

class GlobPattern {
 public:
  // Nothing when the pattern is not valid. The pattern is taken as given (no trimming).
  static std::optional<GlobPattern> parse(std::string_view pattern);

  // True when the pattern matches the whole text.
  bool matches(std::string_view text) const;

  // True when the pattern begins with "*" or "**/", which take any text in front: matching a
  // text then also matches every text that ends with it after a "/".
  bool starts_with_star() const;

  // The number of "/" in every text the pattern matches, when that number is fixed: no "*", "?",
  // "**" or set that takes a "/". Nothing otherwise.
  std::optional<size_t> slashes() const;

  // The bytes every text it matches begins with (empty when it begins with anything but a
  // literal).
  std::string_view leading_literal() const;

 private:
  enum class Op : uint8_t {
    literal,  // bytes literals_[begin, begin + size)
    any_char,
    set,  // sets_[begin]
    star,
    folders,  // "**/": any text ending with "/", or nothing
  };
  struct Token {
    Op op;
    uint32_t begin = 0;
    uint32_t size = 0;
  };
  struct CharSet {
    bool negated = false;
    std::bitset<128> ascii;
    std::vector<std::pair<char32_t, char32_t>> wide;  // inclusive ranges beyond ASCII
    bool contains(char32_t c) const;
  };

  GlobPattern() = default;
  bool parse_set(std::string_view pattern, size_t& pos);
  void add_literal(std::string_view bytes);
  std::string_view literal(const Token& token) const;
  bool matches_token(const Token& token, std::string_view text, size_t& pos) const;

  std::vector<Token> tokens_;
  std::string literals_;
  std::vector<CharSet> sets_;
};

}  // namespace kesto
