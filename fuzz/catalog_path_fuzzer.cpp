// join_catalog_path on any text: what it accepts must stay below the root, with no ".." part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/restore.h"
#include "core/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path root = "/fuzz-root/store";
  auto joined = kesto::join_catalog_path(root, text);
  if (!joined) {
    return 0;
  }
  if (!kesto::is_within(*joined, root) || *joined == root) {
    std::abort();
  }
  for (const auto& part : joined->lexically_relative(root)) {
    if (part == "..") {
      std::abort();
    }
  }
  return 0;
}
