// The glob compiler and matcher: the input is a pattern, a NUL byte, then the text to match (the
// whole input is also tried as a pattern matched against itself).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view pattern = input.substr(0, split);
  std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);
  if (auto glob = kesto::GlobPattern::parse(pattern)) {
    glob->matches(text);
    glob->matches(pattern);
    glob->matches("");
  }
  return 0;
}
