/*
 * Decides which folders a walk enters and which files it takes, from glob lists that compile()
 * builds once. A pattern may match the whole path, a suffix, a prefix or a single part, so a bare
 * name closes a folder at any depth. The plain questions try all of these; the in-entered-folder
 * pair skips what earlier answers on the parent folders settled, and so needs those folders asked
 * first. The JSON functions read fields over the default filter and give nothing once one field is
 * unfit.
 */
#include "core/filter.h"

#include <algorithm>
#include <array>
#include <optional>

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
  // Stops before the last slash, whose suffix was just tried: for "a/b/c.txt" only "b/c.txt" is
  // left.
  for (size_t slash = path.find('/'); slash < last_slash; slash = path.find('/', slash + 1)) {
    if (glob.matches(path.substr(slash + 1)))
      return true;
  }
  // A match on a folder of the path counts for what lies below it: for "a/b/c.txt" this tries "a",
  // then "a/b" and "b". The first part is not tried on its own because it equals the first prefix.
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
// left. Of the suffixes, only those the pattern could match are tried: trying every suffix of a
// deep path would cost depth × length for nothing.
bool matches_path_in_entered_folder(const GlobPattern& glob, std::string_view path) {
  if (glob.matches(path))
    return true;
  // A suffix it matches would make it match the whole path.
  if (glob.starts_with_star())
    return false;
  if (const std::optional<size_t> slashes = glob.slashes()) {
    // Only the suffix holding that many slashes can match.
    size_t slash = path.size();
    // Walks back one slash more than the pattern holds. For "a/b" on "x/y/a/b" it finds the
    // slashes at 5 and 3, then tests "a/b". A path with too few slashes could only match whole,
    // which was already tried.
    for (size_t found = 0; found <= *slashes; ++found) {
      // At 0 the subtraction would wrap round and restart the search from the end of the path.
      slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1);
      if (slash == std::string_view::npos)
        return false;
    }
    return glob.matches(path.substr(slash + 1));
  }
  const std::string_view lead = glob.leading_literal();
  if (lead.empty()) {
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (glob.matches(path.substr(slash + 1)))
        return true;
    }
    return false;
  }
  // Only the suffixes that begin with its first bytes.
  for (size_t at = path.find(lead, 1); at != std::string_view::npos; at = path.find(lead, at + 1)) {
    if (path[at - 1] == '/' && glob.matches(path.substr(at)))
      return true;
  }
  return false;
}

bool any_matches(const std::vector<GlobPattern>& globs, std::string_view path) {
  return std::any_of(globs.begin(), globs.end(),
                     [path](const GlobPattern& glob) { return matches_path(glob, path); });
}

// ---- JSON form ----

// Unknown values may nest; a bound keeps a hostile text from costing more than it is worth.
constexpr size_t kMaxDepth = 256;

bool read_strings(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) {
    return false;
  }
  // A list that is given replaces the default one, so an empty array removes the default
  // exclusions. A failure may leave out half filled; scan_filter_from_value() then drops the whole
  // filter.
  out.clear();
  for (const Json& item : value) {
    if (!item.is_string()) {
      return false;
    }
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Null is no limit; a size is written as a whole number, never negative, fractional or with an
// exponent (the parser keeps those as signed or floating-point values).
bool read_size(const Json& value, std::optional<uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_number_unsigned()) {
    return false;
  }
  out = value.get<uint64_t>();
  return true;
}

bool read_switch(const Json& value, bool& out) {
  if (!value.is_boolean()) {
    return false;
  }
  out = value.get<bool>();
  return true;
}

Json size_json(const std::optional<uint64_t>& size) {
  return size ? Json(*size) : Json(nullptr);
}

}  // namespace

// Defined here, where GlobPattern is complete: the vectors need the full type to be destroyed or
// moved.
CompiledFilter::CompiledFilter() = default;
CompiledFilter::~CompiledFilter() = default;
CompiledFilter::CompiledFilter(CompiledFilter&&) noexcept = default;
CompiledFilter& CompiledFilter::operator=(CompiledFilter&&) noexcept = default;

ScanFilter default_scan_filter() {
  ScanFilter filter;
  // The names without a star match a file or folder at any depth, and whatever lies below such a
  // folder. Matching is case-sensitive, so "thumbs.db" is not caught.
  filter.exclude_patterns = {"~$*",         "*.tmp",        "*.tmp.*",
                             "*.swp",       ".DS_Store",    "Thumbs.db",
                             "desktop.ini", "$RECYCLE.BIN", "System Volume Information"};
  return filter;
}

Json scan_filter_to_value(const ScanFilter& filter) {
  Json out = Json::object();
  out["exclude_patterns"] = filter.exclude_patterns;
  out["include_patterns"] = filter.include_patterns;
  out["min_size_bytes"] = size_json(filter.min_size_bytes);
  out["max_size_bytes"] = size_json(filter.max_size_bytes);
  out["skip_hidden"] = filter.skip_hidden;
  out["follow_symlinks"] = filter.follow_symlinks;
  return out;
}

std::optional<ScanFilter> scan_filter_from_value(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  ScanFilter filter = default_scan_filter();
  for (const auto& [key, field] : value.items()) {
    // Null is accepted for the two sizes only: a null switch or list makes the whole record
    // invalid instead of falling back on the default.
    const bool read = key == "exclude_patterns"   ? read_strings(field, filter.exclude_patterns)
                      : key == "include_patterns" ? read_strings(field, filter.include_patterns)
                      : key == "min_size_bytes"   ? read_size(field, filter.min_size_bytes)
                      : key == "max_size_bytes"   ? read_size(field, filter.max_size_bytes)
                      : key == "skip_hidden"      ? read_switch(field, filter.skip_hidden)
                      : key == "follow_symlinks"  ? read_switch(field, filter.follow_symlinks)
                                                  : true;
    if (!read) {
      return std::nullopt;
    }
  }
  return filter;
}

std::string scan_filter_to_json(const ScanFilter& filter) {
  return dump_json(scan_filter_to_value(filter));
}

std::optional<ScanFilter> scan_filter_from_json(std::string_view text) {
  const auto value = parse_json_strict(text, nullptr, kMaxDepth);
  return value ? scan_filter_from_value(*value) : std::nullopt;
}

CompiledFilter compile(const ScanFilter& filter) {
  CompiledFilter compiled;
  compile_patterns(filter.exclude_patterns, compiled.excludes_);
  compile_patterns(filter.include_patterns, compiled.includes_);
  compiled.min_size_ = filter.min_size_bytes;
  compiled.max_size_ = filter.max_size_bytes;
  // follow_symlinks is not carried over, since neither the folder nor the file question reads it.
  compiled.skip_hidden_ = filter.skip_hidden;
  return compiled;
}

// Includes are not asked: a folder that matches none of them may still hold files that do.
bool may_enter(const CompiledFilter& filter, std::string_view relative_path) {
  // Without this, an exclusion such as "*", which also matches the empty text, would close the
  // whole scan at its root.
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
  // Includes get the full any_matches() in both file questions: entering a folder proved only that
  // no exclusion matched it. The include "docs" thus accepts "docs/a/b.txt" through its first
  // prefix.
  if (!includes_.empty() && !any_matches(includes_, relative_path))
    return FilterVerdict::not_included;
  // Both limits are inclusive: with 10 and 20, sizes 10 and 20 are accepted, 9 is too small and 21
  // too large.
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

// Relies on the parents having been accepted: with the exclusion "build", asking "build/obj"
// directly gives true, since only the whole path and its suffix "obj" are tried.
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
      // Parses the same text as compile_patterns(), so the patterns listed are the ones that
      // compile() drops silently: "a**" is listed, "a*" is not.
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
    // The loop relies on decode() moving pos past what it read, ill-formed bytes included;
    // well-formed characters are then copied byte for byte.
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
    // A lone "." and ".." are steps rather than names, while "..." and ".git" count as hidden in
    // whichever part of the path they stand.
    if (part.size() > 1 && part[0] == '.' && part != "..")
      return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace kesto
