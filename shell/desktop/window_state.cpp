/*
 * Keeps window states as one JSON object holding a record per label, and converts between that
 * text and WindowState. Loading finds the path, reads the text and picks out one record; saving
 * reads the same file again, swaps in one record and writes the whole document back. Unusable
 * input when loading costs a field or the whole record rather than raising an error, so the caller
 * can fall back on defaults.
 */
#include "shell/desktop/window_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/db/data_dir.h"
#include "app/json.h"
#include "shell/common/files.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStateFileName = ".window-state.json";

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Leaves target alone when the key is missing or its value has another type, so what the caller
// put there serves as the default. A bool accepts true or false but not 1.
template <typename T>
void read_field(const Json& record, const char* key, T& target) {
  const auto found = record.find(key);
  if (found == record.end()) {
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (found->is_boolean()) {
      target = found->template get<bool>();
    }
  } else if (found->is_number_integer()) {
    // The range is checked in 64 bits before narrowing to int: 99999999999 is dropped, not
    // truncated.
    const auto value = found->template get<int64_t>();
    if (value >= -1'000'000 && value <= 1'000'000) {
      target = static_cast<int>(value);
    }
  }
}

}  // namespace

std::optional<std::string> window_state_path() {
  const auto base = config_home();
  if (!base) {
    return std::nullopt;
  }
  return (fs::path(*base) / kApplicationId / kStateFileName).string();
}

std::optional<WindowState> window_state_from_json(std::string_view text, std::string_view label) {
  const auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const auto record = parsed->find(std::string(label));
  if (record == parsed->end() || !record->is_object()) {
    return std::nullopt;
  }
  WindowState state;
  read_field(*record, "width", state.width);
  read_field(*record, "height", state.height);
  int x = 0;
  int y = 0;
  // Half a position counts as none: {"x": 5} leaves both empty. read_field does not report a value
  // it skipped, hence the separate type check before the pair is stored.
  if (record->contains("x") && record->contains("y")) {
    read_field(*record, "x", x);
    read_field(*record, "y", y);
    if ((*record)["x"].is_number_integer() && (*record)["y"].is_number_integer()) {
      state.x = x;
      state.y = y;
    }
  }
  read_field(*record, "maximized", state.maximized);
  read_field(*record, "visible", state.visible);
  read_field(*record, "decorated", state.decorated);
  read_field(*record, "fullscreen", state.fullscreen);
  // Done after the fields are read, so a stored 200 by 100 becomes 960 by 640.
  state.width = std::max(state.width, kMainWindowMinWidth);
  state.height = std::max(state.height, kMainWindowMinHeight);
  return state;
}

std::string window_state_to_json(std::string_view existing, std::string_view label,
                                 const WindowState& state) {
  auto document = parse_json_strict(existing);
  if (!document || !document->is_object()) {
    document = Json::object();
  }
  // Built afresh rather than merged, so a position saved earlier under this label disappears when
  // the new state has none.
  Json record = Json::object();
  record["width"] = state.width;
  record["height"] = state.height;
  if (state.x && state.y) {
    record["x"] = *state.x;
    record["y"] = *state.y;
  }
  record["maximized"] = state.maximized;
  record["visible"] = state.visible;
  record["decorated"] = state.decorated;
  record["fullscreen"] = state.fullscreen;
  (*document)[std::string(label)] = std::move(record);
  return document->dump(2) + "\n";
}

std::optional<WindowState> load_window_state(std::string_view label) {
  const auto path = window_state_path();
  if (!path) {
    return std::nullopt;
  }
  const auto text = read_text(*path);
  if (!text) {
    return std::nullopt;
  }
  return window_state_from_json(*text, label);
}

tl::expected<void, std::string> save_window_state(std::string_view label,
                                                  const WindowState& state) {
  const auto path = window_state_path();
  if (!path) {
    return tl::unexpected(std::string("no configuration folder (XDG_CONFIG_HOME and HOME unset)"));
  }
  // A file that cannot be opened does not stop the save; a fallback text stands in for its
  // contents.
  return write_file_atomically(*path,
                               window_state_to_json(read_text(*path).value_or(""), label, state));
}

}  // namespace kesto
