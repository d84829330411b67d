#include "app/db/path_like.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kesto {
namespace {

constexpr uint32_t kAnyOne = LikePattern::kAnyOne;

// The first byte's payload bits of a sequence led by 0xC0 + index, as the database reads it.
constexpr uint8_t kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// One character of text, decoded the way the database's LIKE decodes it (malformed sequences
// included, so that both answer alike on any bytes), ASCII letters lower-cased.
uint32_t next_char(const unsigned char*& at, const unsigned char* end) {
  uint32_t c = *at++;
  if (c < 0x80) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  }
  if (c >= 0xC0) {
    c = kLeadBits[c - 0xC0];
    while (at < end && (*at & 0xC0) == 0x80) {
      c = (c << 6) + (0x3F & *at++);
    }
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) {
      c = 0xFFFD;
    }
  }
  return c;
}

std::string_view up_to_nul(std::string_view text) {
  const void* nul = std::memchr(text.data(), 0, text.size());
  return nul == nullptr ? text : text.substr(0, static_cast<const char*>(nul) - text.data());
}

// ASCII text read as characters, letters lower-cased.
struct AsciiChars {
  const unsigned char* bytes;
  uint32_t operator[](size_t i) const {
    const uint32_t c = bytes[i];
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  }
};

template <typename Chars>
bool run_at(const std::vector<uint32_t>& run, const Chars& text, size_t at) {
  for (size_t i = 0; i < run.size(); ++i) {
    if (run[i] != kAnyOne && run[i] != text[at + i]) {
      return false;
    }
  }
  return true;
}

// The characters of the row being compared: one buffer per thread, not one per row.
std::vector<uint32_t>& decoded(std::string_view text) {
  thread_local std::vector<uint32_t> chars;
  chars.clear();
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  while (at < end) {
    chars.push_back(next_char(at, end));
  }
  return chars;
}

void free_pattern(void* pattern) {
  delete static_cast<LikePattern*>(pattern);
}

std::string_view text_of(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return text == nullptr ? std::string_view() : std::string_view(text, sqlite3_value_bytes(value));
}

// In the order the database's LIKE takes its checks.
void path_like(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_BLOB || sqlite3_value_type(args[1]) == SQLITE_BLOB) {
    sqlite3_result_int(context, 0);
    return;
  }
  auto* pattern = static_cast<LikePattern*>(sqlite3_get_auxdata(context, 0));
  std::unique_ptr<LikePattern> made;
  if (pattern == nullptr) {
    const int most =
        sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    if (sqlite3_value_bytes(args[0]) > most) {
      sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
      return;
    }
    if (sqlite3_value_type(args[0]) != SQLITE_NULL) {
      made = std::make_unique<LikePattern>(text_of(args[0]));
      pattern = made.get();
    }
  }
  if (pattern == nullptr || sqlite3_value_type(args[1]) == SQLITE_NULL) {
    return;  // NULL
  }
  sqlite3_result_int(context, pattern->matches(text_of(args[1])) ? 1 : 0);
  if (made) {
    // Kept for the next rows while the pattern stays the statement's same parameter.
    sqlite3_set_auxdata(context, 0, made.release(), free_pattern);
  }
}

}  // namespace

LikePattern::LikePattern(std::string_view pattern) {
  pattern = up_to_nul(pattern);
  const auto* at = reinterpret_cast<const unsigned char*>(pattern.data());
  const auto* end = at + pattern.size();
  runs_.emplace_back();
  while (at < end) {
    const uint32_t c = next_char(at, end);
    if (c == '%') {
      has_percent_ = true;
      runs_.emplace_back();
    } else {
      runs_.back().push_back(c == '_' ? kAnyOne : c);
    }
  }
}

bool LikePattern::matches(std::string_view text) const {
  text = up_to_nul(text);
  // Most paths are ASCII: their bytes are their characters, read without decoding.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (std::all_of(bytes, bytes + text.size(), [](unsigned char c) { return c < 0x80; })) {
    return matches_chars(AsciiChars{bytes}, text.size());
  }
  const std::vector<uint32_t>& chars = decoded(text);
  return matches_chars(chars.data(), chars.size());
}

// Every run has a fixed length in characters, so the first must sit at the start, the last at the
// end, and each one between them at the first place after the previous one: an earlier place never
// leaves less room for the rest.
template <typename Chars>
bool LikePattern::matches_chars(Chars chars, size_t size) const {
  const std::vector<uint32_t>& first = runs_.front();
  if (!has_percent_) {
    return size == first.size() && run_at(first, chars, 0);
  }
  const std::vector<uint32_t>& last = runs_.back();
  if (size < first.size() + last.size() || !run_at(first, chars, 0) ||
      !run_at(last, chars, size - last.size())) {
    return false;
  }
  size_t from = first.size();
  const size_t limit = size - last.size();
  for (size_t r = 1; r + 1 < runs_.size(); ++r) {
    const std::vector<uint32_t>& run = runs_[r];
    if (run.empty()) {
      continue;
    }
    bool placed = false;
    for (; from + run.size() <= limit; ++from) {
      if ((run[0] == kAnyOne || run[0] == chars[from]) && run_at(run, chars, from)) {
        placed = true;
        from += run.size();
        break;
      }
    }
    if (!placed) {
      return false;
    }
  }
  return true;
}

int register_path_like(sqlite3* db) {
  return sqlite3_create_function_v2(db, "path_like", 2,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    path_like, nullptr, nullptr, nullptr);
}

}  // namespace kesto
