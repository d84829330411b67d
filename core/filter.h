// The scan filter: which files of a source folder take part in a backup. A ScanFilter is the record
// the user edits (stored as compact JSON); compile() turns it once per scan into a CompiledFilter,
// which answers the folder question (may_enter) and the file question (classify) on the slash form
// of a path relative to the scanned root. A CompiledFilter is immutable and safe to share between
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kesto {

struct ScanFilter {
  std::vector<std::string> exclude_patterns;
  std::vector<std::string> include_patterns;
  std::optional<uint64_t> min_size_bytes;
  std::optional<uint64_t> max_size_bytes;
  bool skip_hidden = false;
  bool follow_symlinks = false;

  bool operator==(const ScanFilter&) const = default;
};

// The nine default exclusions, no inclusion, no size limits, both switches off.
ScanFilter default_scan_filter();

// The JSON value, keys in the order of the record.
Json scan_filter_to_value(const ScanFilter& filter);
// Compact JSON text of that value, no white space.
std::string scan_filter_to_json(const ScanFilter& filter);

// Reads the JSON value: keys in any order, unknown keys ignored, missing keys from the default
// filter, null size limits mean no limit. Nothing on a wrong type or a negative, fractional or
// exponent-written size.
std::optional<ScanFilter> scan_filter_from_value(const Json& value);

// Reads the JSON form: keys in any order, unknown keys ignored, missing keys from the default
// filter, null size limits mean no limit. Returns nothing on a wrong type, a negative, fractional
// or exponent-written size, one of the six keys given twice, text that is not UTF-8 or not JSON,
// or anything but white space after the object.
std::optional<ScanFilter> scan_filter_from_json(std::string_view text);

enum class FilterVerdict { accepted, hidden, excluded, not_included, too_small, too_large };

class GlobPattern;  // core/glob.h

class CompiledFilter {
 public:
  CompiledFilter();
  ~CompiledFilter();
  CompiledFilter(CompiledFilter&&) noexcept;
  CompiledFilter& operator=(CompiledFilter&&) noexcept;

 private:
  friend CompiledFilter compile(const ScanFilter& filter);
  friend bool may_enter(const CompiledFilter& filter, std::string_view relative_path);
  friend bool may_enter_in_entered_folder(const CompiledFilter& filter,
                                          std::string_view relative_path);
  friend FilterVerdict classify_in_entered_folder(const CompiledFilter& filter,
                                                  std::string_view relative_path, uint64_t size);
  friend FilterVerdict classify(const CompiledFilter& filter, std::string_view relative_path,
                                uint64_t size);

  using ExclusionTest = bool (*)(const std::vector<GlobPattern>&, std::string_view);
  FilterVerdict verdict(std::string_view relative_path, uint64_t size,
                        ExclusionTest excluded) const;

  std::vector<GlobPattern> excludes_;
  std::vector<GlobPattern> includes_;
  std::optional<uint64_t> min_size_;
  std::optional<uint64_t> max_size_;
  bool skip_hidden_ = false;
};

// Never fails: patterns are trimmed of Unicode white space, blank and invalid ones are dropped. A
// pattern "x/**" also yields "x", so that the folder x itself is closed.
CompiledFilter compile(const ScanFilter& filter);

// Folder question; relative_path is the slash form ("" for the scanned root).
bool may_enter(const CompiledFilter& filter, std::string_view relative_path);

// The same answer as may_enter() for a folder whose parent folders may_enter() each accepted, as
// during a walk; its cost grows with the length of the path, not with depth × length.
bool may_enter_in_entered_folder(const CompiledFilter& filter, std::string_view relative_path);

// File question; relative_path is the slash form.
FilterVerdict classify(const CompiledFilter& filter, std::string_view relative_path, uint64_t size);

// The same answer as classify() for a file whose every folder may_enter() accepted, as during a
// walk: what those answers already ruled out is not asked again.
FilterVerdict classify_in_entered_folder(const CompiledFilter& filter,
                                         std::string_view relative_path, uint64_t size);

// Patterns (excludes first, then includes, each in order, untrimmed as typed) whose trimmed form is
// not blank and is not a valid glob.
std::vector<std::string> invalid_patterns(const ScanFilter& filter);

// The slash form of a relative path as the file system gives it: invalid UTF-8 sequences become
// U+FFFD and every backslash becomes a slash.
std::string slash_form(std::string_view relative_path);

// True when some part between slashes is longer than one character, starts with a dot and is not
// "..".
bool is_hidden_path(std::string_view slash_path);

}  // namespace kesto
