#include "core/filter.h"

namespace kesto {

class GlobPattern {};

CompiledFilter::CompiledFilter() = default;
CompiledFilter::~CompiledFilter() = default;
CompiledFilter::CompiledFilter(CompiledFilter&&) noexcept = default;
CompiledFilter& CompiledFilter::operator=(CompiledFilter&&) noexcept = default;

ScanFilter default_scan_filter() { return {}; }
std::string scan_filter_to_json(const ScanFilter&) { return "{}"; }
std::optional<ScanFilter> scan_filter_from_json(std::string_view) { return default_scan_filter(); }
CompiledFilter compile(const ScanFilter&) { return {}; }
bool may_enter(const CompiledFilter&, std::string_view) { return true; }
FilterVerdict classify(const CompiledFilter&, std::string_view, uint64_t) {
  return FilterVerdict::accepted;
}
std::vector<std::string> invalid_patterns(const ScanFilter&) { return {}; }
std::string slash_form(std::string_view p) { return std::string(p); }
bool is_hidden_path(std::string_view) { return false; }

}  // namespace kesto
