// Keep-both naming on any file name, inside a private temporary folder where nothing exists: the
// new name must differ from the original and stay in the same folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/restore.h"

namespace {

const std::filesystem::path& folder() {
  // Never destroyed, so that it is still there when the folder is removed at exit.
  static const std::filesystem::path* path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesto-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    std::atexit([] { ::rmdir(folder().c_str()); });
    return new std::filesystem::path(pattern);
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name == "." || name == "..") {
    return 0;
  }
  std::filesystem::path target = folder() / name;
  std::filesystem::path renamed = kesto::keep_both_path(target);
  if (renamed == target || renamed.parent_path() != target.parent_path()) {
    std::abort();
  }
  return 0;
}
