#include "core/filter.h"

#include <algorithm>
#include <array>

#include "core/glob.h"
#include "core/text_internal.h"
#include "core/utf8_internal.h"

namespace kesto {

namespace {

// ---- Pattern lists ----

constexpr std::string_view kEverythingBelow = "/**";

void compile_patterns(const std::vector<std::string>& patterns, std::vector<GlobPattern>& out) {
  for (const std::string& pattern : patterns) {
    const std::string text = slash_form(internal::trim_white_space(pattern));
    if (text.empty())
      continue;
    if (auto glob = GlobPattern::parse(text))
      out.push_back(std::move(*glob));
    // "x/**" does not match the folder x itself; its bare form lets the folder question close it.
    if (text.size() > kEverythingBelow.size() && text.ends_with(kEverythingBelow)) {
      const std::string_view folder(text.data(), text.size() - kEverythingBelow.size());
      if (auto glob = GlobPattern::parse(folder))
        out.push_back(std::move(*glob));
    }
  }
}

// Tries the whole path, its last part, its suffixes after each slash, then its leading prefixes
// and single parts. Every candidate is a view into the path, so nothing is allocated.
bool matches_path(const GlobPattern& glob, std::string_view path) {
  if (glob.matches(path))
    return true;
  const size_t last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos)
    return false;
  if (glob.matches(path.substr(last_slash + 1)))
    return true;
  for (size_t slash = path.find('/'); slash < last_slash; slash = path.find('/', slash + 1)) {
    if (glob.matches(path.substr(slash + 1)))
      return true;
  }
  size_t part_begin = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (glob.matches(path.substr(0, slash)))
      return true;
    if (part_begin > 0 && glob.matches(path.substr(part_begin, slash - part_begin)))
      return true;
    part_begin = slash + 1;
  }
  return false;
}

// matches_path() for a path whose folders were each tested on their own: their whole paths
// and names are the prefixes and parts of this one, so only the whole path and its suffixes are
// left.
bool matches_path_in_entered_folder(const GlobPattern& glob, std::string_view path) {
  if (glob.matches(path))
    return true;
  // A suffix it matches would make it match the whole path: trying every suffix of a deep path
  // would cost depth × length for nothing.
  if (glob.starts_with_star())
    return false;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (glob.matches(path.substr(slash + 1)))
      return true;
  }
  return false;
}

bool any_matches(const std::vector<GlobPattern>& globs, std::string_view path) {
  return std::any_of(globs.begin(), globs.end(),
                     [path](const GlobPattern& glob) { return matches_path(glob, path); });
}

// ---- JSON form ----

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t c = utf8::decode(text, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else if (c == utf8::kIllFormed) {
          utf8::append(out, utf8::kReplacement);
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out.push_back('"');
}

void append_json_strings(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0)
      out.push_back(',');
    append_json_string(out, list[i]);
  }
  out.push_back(']');
}

void append_json_size(std::string& out, const std::optional<uint64_t>& size) {
  out += size ? std::to_string(*size) : "null";
}

// A strict reader of the filter object. Each method reads one value at pos_ (after skipping white
// space) and answers false on anything that is not that value.
class FilterJsonReader {
 public:
  explicit FilterJsonReader(std::string_view text) : text_(text) {}

  std::optional<ScanFilter> read() {
    ScanFilter filter = default_scan_filter();
    if (!read_object(filter))
      return std::nullopt;
    skip_white_space();
    if (pos_ != text_.size())
      return std::nullopt;
    return filter;
  }

 private:
  // Unknown values may nest; a bound keeps a hostile text from exhausting the stack.
  static constexpr int kMaxDepth = 256;

  enum Key : size_t { exclude, include, min_size, max_size, skip_hidden, follow_symlinks, count };
  static constexpr std::array<std::string_view, Key::count> kKeys = {
      "exclude_patterns", "include_patterns", "min_size_bytes",
      "max_size_bytes",   "skip_hidden",      "follow_symlinks"};

  bool read_object(ScanFilter& filter) {
    if (!consume('{'))
      return false;
    if (consume('}'))
      return true;
    std::array<bool, Key::count> seen{};
    do {
      std::string key;
      if (!read_string(key) || !consume(':'))
        return false;
      const auto known = std::find(kKeys.begin(), kKeys.end(), key);
      if (known == kKeys.end()) {
        if (!skip_value(1))
          return false;
        continue;
      }
      const auto index = static_cast<size_t>(known - kKeys.begin());
      // A repeated key makes the text ambiguous: refuse it rather than guess.
      if (seen[index])
        return false;
      seen[index] = true;
      if (!read_field(static_cast<Key>(index), filter))
        return false;
    } while (consume(','));
    return consume('}');
  }

  bool read_field(Key key, ScanFilter& filter) {
    switch (key) {
      case exclude:
        return read_strings(filter.exclude_patterns);
      case include:
        return read_strings(filter.include_patterns);
      case min_size:
        return read_size(filter.min_size_bytes);
      case max_size:
        return read_size(filter.max_size_bytes);
      case skip_hidden:
        return read_bool(filter.skip_hidden);
      case follow_symlinks:
        return read_bool(filter.follow_symlinks);
      case count:
        break;
    }
    return false;
  }

  bool read_strings(std::vector<std::string>& out) {
    out.clear();
    if (!consume('['))
      return false;
    if (consume(']'))
      return true;
    do {
      if (!read_string(out.emplace_back()))
        return false;
    } while (consume(','));
    return consume(']');
  }

  bool read_size(std::optional<uint64_t>& out) {
    skip_white_space();
    if (consume_word("null")) {
      out.reset();
      return true;
    }
    uint64_t value = 0;
    const size_t start = pos_;
    if (!read_number() || text_[start] == '-')
      return false;
    for (size_t i = start; i < pos_; ++i) {
      const char c = text_[i];
      if (c < '0' || c > '9')
        return false;  // a fraction or an exponent
      const auto digit = static_cast<uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10)
        return false;
      value = value * 10 + digit;
    }
    out = value;
    return true;
  }

  bool read_bool(bool& out) {
    skip_white_space();
    if (consume_word("true")) {
      out = true;
      return true;
    }
    if (consume_word("false")) {
      out = false;
      return true;
    }
    return false;
  }

  bool skip_value(int depth) {
    if (depth > kMaxDepth)
      return false;
    skip_white_space();
    if (pos_ >= text_.size())
      return false;
    switch (text_[pos_]) {
      case '"': {
        std::string ignored;
        return read_string(ignored);
      }
      case '{':
        ++pos_;
        if (consume('}'))
          return true;
        do {
          std::string ignored;
          if (!read_string(ignored) || !consume(':') || !skip_value(depth + 1))
            return false;
        } while (consume(','));
        return consume('}');
      case '[':
        ++pos_;
        if (consume(']'))
          return true;
        do {
          if (!skip_value(depth + 1))
            return false;
        } while (consume(','));
        return consume(']');
      case 't':
        return consume_word("true");
      case 'f':
        return consume_word("false");
      case 'n':
        return consume_word("null");
      default:
        return read_number();
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool read_number() {
    const auto digits = [this] {
      const size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
        ++pos_;
      return pos_ - start;
    };
    if (peek('-'))
      ++pos_;
    if (peek('0')) {
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    if (peek('.')) {
      ++pos_;
      if (digits() == 0)
        return false;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-'))
        ++pos_;
      if (digits() == 0)
        return false;
    }
    return true;
  }

  bool read_string(std::string& out) {
    if (!consume('"'))
      return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!read_escape(out))
          return false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      } else {
        const size_t start = pos_;
        if (utf8::decode(text_, pos_) == utf8::kIllFormed)
          return false;
        out.append(text_.substr(start, pos_ - start));
      }
    }
    return false;
  }

  // pos_ is right after the backslash.
  bool read_escape(std::string& out) {
    if (pos_ >= text_.size())
      return false;
    const char c = text_[pos_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t code_point = 0;
    if (!read_hex4(code_point))
      return false;
    if (code_point >= 0xDC00 && code_point <= 0xDFFF)
      return false;  // a lone low surrogate
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      char32_t low = 0;
      if (!consume_raw("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF)
        return false;
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, code_point);
    return true;
  }

  bool read_hex4(char32_t& out) {
    if (text_.size() - pos_ < 4)
      return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      char32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + digit;
    }
    return true;
  }

  void skip_white_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool consume(char c) {
    skip_white_space();
    if (!peek(c))
      return false;
    ++pos_;
    return true;
  }

  bool consume_raw(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word))
      return false;
    pos_ += word.size();
    return true;
  }

  bool consume_word(std::string_view word) { return consume_raw(word); }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

CompiledFilter::CompiledFilter() = default;
CompiledFilter::~CompiledFilter() = default;
CompiledFilter::CompiledFilter(CompiledFilter&&) noexcept = default;
CompiledFilter& CompiledFilter::operator=(CompiledFilter&&) noexcept = default;

ScanFilter default_scan_filter() {
  ScanFilter filter;
  filter.exclude_patterns = {"~$*",         "*.tmp",        "*.tmp.*",
                             "*.swp",       ".DS_Store",    "Thumbs.db",
                             "desktop.ini", "$RECYCLE.BIN", "System Volume Information"};
  return filter;
}

std::string scan_filter_to_json(const ScanFilter& filter) {
  std::string out = "{\"exclude_patterns\":";
  append_json_strings(out, filter.exclude_patterns);
  out += ",\"include_patterns\":";
  append_json_strings(out, filter.include_patterns);
  out += ",\"min_size_bytes\":";
  append_json_size(out, filter.min_size_bytes);
  out += ",\"max_size_bytes\":";
  append_json_size(out, filter.max_size_bytes);
  out += ",\"skip_hidden\":";
  out += filter.skip_hidden ? "true" : "false";
  out += ",\"follow_symlinks\":";
  out += filter.follow_symlinks ? "true" : "false";
  out += '}';
  return out;
}

std::optional<ScanFilter> scan_filter_from_json(std::string_view text) {
  return FilterJsonReader(text).read();
}

CompiledFilter compile(const ScanFilter& filter) {
  CompiledFilter compiled;
  compile_patterns(filter.exclude_patterns, compiled.excludes_);
  compile_patterns(filter.include_patterns, compiled.includes_);
  compiled.min_size_ = filter.min_size_bytes;
  compiled.max_size_ = filter.max_size_bytes;
  compiled.skip_hidden_ = filter.skip_hidden;
  return compiled;
}

bool may_enter(const CompiledFilter& filter, std::string_view relative_path) {
  if (relative_path.empty())
    return true;
  if (filter.skip_hidden_ && is_hidden_path(relative_path))
    return false;
  return !any_matches(filter.excludes_, relative_path);
}

FilterVerdict CompiledFilter::verdict(std::string_view relative_path, uint64_t size,
                                      ExclusionTest excluded) const {
  if (skip_hidden_ && is_hidden_path(relative_path))
    return FilterVerdict::hidden;
  if (excluded(excludes_, relative_path))
    return FilterVerdict::excluded;
  if (!includes_.empty() && !any_matches(includes_, relative_path))
    return FilterVerdict::not_included;
  if (min_size_ && size < *min_size_)
    return FilterVerdict::too_small;
  if (max_size_ && size > *max_size_)
    return FilterVerdict::too_large;
  return FilterVerdict::accepted;
}

FilterVerdict classify(const CompiledFilter& filter, std::string_view relative_path,
                       uint64_t size) {
  return filter.verdict(relative_path, size, any_matches);
}

bool may_enter_in_entered_folder(const CompiledFilter& filter, std::string_view relative_path) {
  if (relative_path.empty())
    return true;
  if (filter.skip_hidden_ && is_hidden_path(relative_path))
    return false;
  return std::none_of(
      filter.excludes_.begin(), filter.excludes_.end(),
      [&](const GlobPattern& glob) { return matches_path_in_entered_folder(glob, relative_path); });
}

FilterVerdict classify_in_entered_folder(const CompiledFilter& filter,
                                         std::string_view relative_path, uint64_t size) {
  return filter.verdict(
      relative_path, size, [](const std::vector<GlobPattern>& globs, std::string_view path) {
        return std::any_of(globs.begin(), globs.end(), [&](const GlobPattern& glob) {
          return matches_path_in_entered_folder(glob, path);
        });
      });
}

std::vector<std::string> invalid_patterns(const ScanFilter& filter) {
  std::vector<std::string> invalid;
  for (const auto* list : {&filter.exclude_patterns, &filter.include_patterns}) {
    for (const std::string& pattern : *list) {
      const std::string_view trimmed = internal::trim_white_space(pattern);
      if (!trimmed.empty() && !GlobPattern::parse(slash_form(trimmed)))
        invalid.push_back(pattern);
    }
  }
  return invalid;
}

std::string slash_form(std::string_view relative_path) {
  std::string out;
  out.reserve(relative_path.size());
  for (size_t pos = 0; pos < relative_path.size();) {
    const size_t start = pos;
    const char32_t c = utf8::decode(relative_path, pos);
    if (c == '\\') {
      out.push_back('/');
    } else if (c == utf8::kIllFormed) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(relative_path.substr(start, pos - start));
    }
  }
  return out;
}

bool is_hidden_path(std::string_view slash_path) {
  size_t begin = 0;
  while (begin <= slash_path.size()) {
    const size_t end = std::min(slash_path.find('/', begin), slash_path.size());
    const std::string_view part = slash_path.substr(begin, end - begin);
    if (part.size() > 1 && part[0] == '.' && part != "..")
      return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace kesto
