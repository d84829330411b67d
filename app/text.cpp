#include "app/text.h"

// ICU's UTF-8 iteration macros are written with C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>

namespace kesto {

std::string trim_unicode(std::string_view text) {
  const char* bytes = text.data();
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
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

std::string french_count(uint64_t count) {
  std::string digits = std::to_string(count);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      out += "\u202f";  // narrow no-break space, as the screens group digits
    }
    out += digits[i];
  }
  return out;
}

std::string french_size(uint64_t bytes) {
  const std::string no_break = "\u00a0";
  if (bytes < 1024) {
    return french_count(bytes) + no_break + (bytes < 2 ? "octet" : "octets");
  }
  constexpr std::array<const char*, 5> kUnits{"Ko", "Mo", "Go", "To", "Po"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Up a unit when the rounded figure would read 1024,0.
  while (unit + 1 < kUnits.size() && std::llround(value * 10.0) >= 10240) {
    value /= 1024.0;
    ++unit;
  }
  const auto tenths = static_cast<uint64_t>(std::llround(value * 10.0));
  std::string figure = french_count(tenths / 10);
  if (tenths % 10 != 0) {
    figure += "," + std::to_string(tenths % 10);
  }
  return figure + no_break + kUnits[unit];
}

}  // namespace kesto
