// The settings reader on any text: parsed strictly as the stored value is, then read as a record;
// a record that was read must come back unchanged through its own JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/json.h"
#include "app/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kesto::parse_json_strict(text);
  if (!value) {
    return 0;
  }
  auto settings = kesto::settings_from_json(*value);
  if (!settings) {
    return 0;
  }
  auto again = kesto::settings_from_json(kesto::codec::encode(*settings));
  if (!again || *again != *settings) {
    std::abort();
  }
  kesto::dump_json(kesto::codec::encode(*settings));
  return 0;
}
