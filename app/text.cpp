/*
 * Trims, lower-cases and counts UTF-8 text through ICU, and groups digits for display, with no
 * state kept between calls. The ICU macros work on 32-bit signed offsets, hence the casts of each
 * length. Malformed bytes raise no error: trimming stops at them and counting includes them.
 */
#include "app/text.h"

// ICU's UTF-8 iteration macros are written with C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kesto {

std::string trim_unicode(std::string_view text) {
  const char* bytes = text.data();
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // A malformed sequence decodes to a negative value and ends the trim, so its bytes stay in the
    // result.
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    end = previous;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

size_t count_characters(std::string_view text) {
  const char* bytes = text.data();
  const int32_t length = static_cast<int32_t>(text.size());
  size_t count = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    ++count;
  }
  return count;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

std::string french_count(uint64_t value) {
  constexpr std::string_view kNarrowNoBreakSpace = "\u202F";
  const std::string digits = std::to_string(value);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // Splits where the digits still to write are a multiple of three: 20000 splits at i = 2, with
    // three left. Without i > 0, 123 would start with a separator.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      text += kNarrowNoBreakSpace;
    }
    text += digits[i];
  }
  return text;
}

}  // namespace kesto
