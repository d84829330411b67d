#include "core/glob.h"

#include <algorithm>

#include "core/utf8_internal.h"

namespace kesto {

namespace {

bool is_part_start(std::string_view text, size_t pos) {
  return pos == 0 || text[pos - 1] == '/';
}

size_t next_char(std::string_view text, size_t pos) {
  utf8::decode(text, pos);
  return pos;
}

}  // namespace

bool GlobPattern::CharSet::contains(char32_t c) const {
  bool found = false;
  if (c < 128) {
    found = ascii.test(c);
  } else {
    found = std::any_of(wide.begin(), wide.end(),
                        [c](const auto& range) { return range.first <= c && c <= range.second; });
  }
  return found != negated;
}

std::optional<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  std::string text(pattern);
  // A backslash is a separator here, not an escape; a literal star is written "[*]".
  std::replace(text.begin(), text.end(), '\\', '/');

  GlobPattern glob;
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '*') {
      const size_t run_end = text.find_first_not_of('*', pos);
      const size_t end = run_end == std::string::npos ? text.size() : run_end;
      const size_t stars = end - pos;
      if (stars == 1) {
        glob.tokens_.push_back({Op::star});
        pos = end;
        continue;
      }
      const bool whole_part = is_part_start(text, pos) && (end == text.size() || text[end] == '/');
      if (stars > 2 || !whole_part)
        return std::nullopt;
      if (end < text.size()) {
        glob.tokens_.push_back({Op::folders});
        pos = end + 1;  // the slash belongs to the folders token
      } else {
        // A star already crosses slashes, so a closing "**" needs no token of its own.
        glob.tokens_.push_back({Op::star});
        pos = end;
      }
    } else if (c == '?') {
      glob.tokens_.push_back({Op::any_char});
      ++pos;
    } else if (c == '[') {
      if (!glob.parse_set(text, pos))
        return std::nullopt;
    } else {
      const size_t end = std::min(text.find_first_of("*?[", pos), text.size());
      glob.add_literal(std::string_view(text).substr(pos, end - pos));
      pos = end;
    }
  }
  return glob;
}

// pos is at the opening bracket; on success it moves past the closing one.
bool GlobPattern::parse_set(std::string_view pattern, size_t& pos) {
  CharSet set;
  size_t i = pos + 1;
  if (i < pattern.size() && pattern[i] == '!') {
    set.negated = true;
    ++i;
  }
  // A closing bracket in first place is a member of the set, as in "[]]" or "[!]]".
  const size_t first = i;
  // Splits a range at 128: "[a-é]" sets bits 97 to 127 and puts 128 to 233 in wide. A reversed
  // range such as "[z-a]" adds nothing and is no error. Ill-formed bytes become U+FFFD, as they do
  // for the text in matches_token().
  const auto add = [&set](char32_t low, char32_t high) {
    if (low == utf8::kIllFormed)
      low = utf8::kReplacement;
    if (high == utf8::kIllFormed)
      high = utf8::kReplacement;
    for (; low <= high && low < 128; ++low)
      set.ascii.set(low);
    if (low <= high)
      set.wide.emplace_back(low, high);
  };
  while (true) {
    if (i >= pattern.size())
      return false;
    if (pattern[i] == ']' && i != first)
      break;
    const char32_t low = utf8::decode(pattern, i);
    // A dash just before the closing bracket stands for itself: "[a-]" holds "a" and "-".
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      ++i;
      add(low, utf8::decode(pattern, i));
    } else {
      add(low, low);
    }
  }
  pos = i + 1;
  tokens_.push_back({Op::set, static_cast<uint32_t>(sets_.size())});
  sets_.push_back(std::move(set));
  return true;
}

void GlobPattern::add_literal(std::string_view bytes) {
  if (!tokens_.empty() && tokens_.back().op == Op::literal) {
    tokens_.back().size += static_cast<uint32_t>(bytes.size());
  } else {
    tokens_.push_back({Op::literal, static_cast<uint32_t>(literals_.size()),
                       static_cast<uint32_t>(bytes.size())});
  }
  literals_.append(bytes);
}

// Tokens hold offsets, not pointers, so they stay valid when literals_ grows. The view returned
// lasts only as long as the pattern is neither changed nor destroyed.
std::string_view GlobPattern::literal(const Token& token) const {
  return std::string_view(literals_).substr(token.begin, token.size);
}

// One non-star token at text[pos]; on success pos moves past what it matched.
bool GlobPattern::matches_token(const Token& token, std::string_view text, size_t& pos) const {
  switch (token.op) {
    case Op::literal:
      if (!text.substr(pos).starts_with(literal(token)))
        return false;
      pos += token.size;
      return true;
    case Op::any_char:
      if (pos >= text.size())
        return false;
      pos = next_char(text, pos);
      return true;
    case Op::set: {
      if (pos >= text.size())
        return false;
      size_t next = pos;
      char32_t c = utf8::decode(text, next);
      if (c == utf8::kIllFormed)
        c = utf8::kReplacement;
      if (!sets_[token.begin].contains(c))
        return false;
      pos = next;
      return true;
    }
    case Op::star:
    case Op::folders:
      break;
  }
  return false;
}

// Greedy matching with one backtracking point: the latest star. When a later star is reached, the
// earlier stars never need to take more text, because the later star can absorb that text itself;
// this also holds for the folders token, whose possible ends (the text start and every position
// after a slash) do not depend on where it starts. So the cost is at most text length times pattern
// length, however many stars the pattern has.
bool GlobPattern::starts_with_star() const {
  // Such a first token can absorb any leading text that ends with a slash, so a pattern that
  // matches a suffix after a slash also matches the whole path.
  return !tokens_.empty() && (tokens_.front().op == Op::star || tokens_.front().op == Op::folders);
}

std::optional<size_t> GlobPattern::slashes() const {
  size_t count = 0;
  for (const Token& token : tokens_) {
    switch (token.op) {
      case Op::literal: {
        const std::string_view bytes = literal(token);
        count += static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '/'));
        break;
      }
      case Op::set:
        // A negated set such as "[!a]" holds the slash too, which leaves the count open.
        if (sets_[token.begin].contains('/')) {
          return std::nullopt;
        }
        break;
      case Op::any_char:
      case Op::star:
      case Op::folders:
        return std::nullopt;
    }
  }
  return count;
}

std::string_view GlobPattern::leading_literal() const {
  if (tokens_.empty() || tokens_.front().op != Op::literal) {
    return {};
  }
  return literal(tokens_.front());
}

bool GlobPattern::matches(std::string_view text) const {
  // These two tests only reject early and the loop still decides: on the text "a", the pattern
  // "a*a" passes both and fails there.
  if (!tokens_.empty() && tokens_.front().op == Op::literal &&
      !text.starts_with(literal(tokens_.front()))) {
    return false;
  }
  if (!tokens_.empty() && tokens_.back().op == Op::literal &&
      !text.ends_with(literal(tokens_.back()))) {
    return false;
  }

  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t token = 0;
  size_t pos = 0;
  size_t star_token = kNone;
  size_t star_end = 0;  // where the text after the latest star starts
  while (true) {
    if (token < tokens_.size()) {
      const Op op = tokens_[token].op;
      if (op == Op::star || op == Op::folders) {
        if (op == Op::star && token + 1 == tokens_.size())
          return true;
        if (op == Op::folders && !is_part_start(text, pos)) {
          const size_t slash = text.find('/', pos);
          if (slash == std::string_view::npos)
            return false;
          pos = slash + 1;
        }
        star_token = token++;
        star_end = pos;
        continue;
      }
      if (matches_token(tokens_[token], text, pos)) {
        ++token;
        continue;
      }
    } else if (pos == text.size()) {
      return true;
    }
    // Mismatch: let the latest star take more text.
    if (star_token == kNone)
      return false;
    // A folders token grows by whole folders, which keeps the next token at the start of a part; a
    // star grows by one character.
    if (tokens_[star_token].op == Op::folders) {
      const size_t slash = text.find('/', star_end);
      if (slash == std::string_view::npos)
        return false;
      star_end = slash + 1;
    } else {
      if (star_end >= text.size())
        return false;
      star_end = next_char(text, star_end);
    }
    // Resumes just after the star. For "*b" on "abab", the "b" at 1 matches but text is left over,
    // so star_end moves on to 3, where pattern and text end together.
    token = star_token + 1;
    pos = star_end;
  }
}

}  // namespace kesto
