// The filter's JSON reader, then what a scan does with what it read: compile, the folder and file
// questions. A filter that was read must come back unchanged through its own JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto filter = kesto::scan_filter_from_json(text);
  if (!filter) {
    return 0;
  }
  auto again = kesto::scan_filter_from_json(kesto::scan_filter_to_json(*filter));
  if (!again || *again != *filter) {
    std::abort();
  }
  kesto::invalid_patterns(*filter);
  kesto::CompiledFilter compiled = kesto::compile(*filter);
  for (const std::string& pattern : filter->exclude_patterns) {
    std::string path = kesto::slash_form(pattern);
    kesto::may_enter(compiled, path);
    kesto::classify(compiled, path, size);
    kesto::is_hidden_path(path);
  }
  kesto::may_enter(compiled, "");
  kesto::classify(compiled, "a/.b/c.txt", 0);
  return 0;
}
