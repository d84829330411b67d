/*
 * Walks text by code point to trim or repair it, and fills patterns in one pass from left to
 * right.
 */
#include "core/text_internal.h"

#include <algorithm>

#include "core/utf8_internal.h"

namespace kesto::internal {
namespace {}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // These starting values cross over, so text that is empty or all white space never gets begin
  // below end and yields an empty view.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    if (!utf8::is_white_space(utf8::decode(text, pos))) {
      begin = std::min(begin, start);
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 64);
  auto next = values.begin();
  size_t pos = 0;
  while (pos < pattern.size()) {
    const size_t mark = pattern.find("{}", pos);
    if (mark == std::string_view::npos || next == values.end()) {
      out.append(pattern.substr(pos));
      break;
    }
    out.append(pattern.substr(pos, mark - pos));
    out.append(*next++);
    // Goes on behind the mark in the pattern, so a "{}" inside an inserted value is not filled in
    // its turn.
    pos = mark + 2;
  }
  return out;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    // decode moves pos by at least one byte even on failure, so the loop ends.
    if (utf8::decode(text, pos) == utf8::kIllFormed) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace kesto::internal
