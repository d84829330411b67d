#include "shell/desktop/ui_files.h"

#include "shell/common/files.h"

#include <span>
#include <string>
#include <utility>

namespace kesto {

namespace desktop {
// The page set is compiled into each executable rather than into this library: the product gets
// the built screens, the test host a page of its own as well.
std::span<const std::pair<std::string_view, std::string_view>> embedded_ui_files();
std::span<const std::pair<std::string_view, std::string_view>> embedded_shell_scripts();
}  // namespace desktop

namespace {

std::optional<std::string_view> embedded(std::string_view name) {
  for (const auto& [file, bytes] : desktop::embedded_ui_files()) {
    if (file == name) {
      return bytes;
    }
  }
  return std::nullopt;
}

// "/a/./b/" → "a/b"; nothing when a ".." or an empty result makes it no file name.
std::optional<std::string> relative_file_name(std::string_view request_path) {
  const auto query = request_path.find_first_of("?#");
  if (query != std::string_view::npos) {
    request_path = request_path.substr(0, query);
  }
  std::string name;
  size_t start = 0;
  while (start <= request_path.size()) {
    size_t end = request_path.find('/', start);
    if (end == std::string_view::npos) {
      end = request_path.size();
    }
    const std::string_view part = request_path.substr(start, end - start);
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      if (!name.empty()) {
        name += '/';
      }
      name += part;
    }
    start = end + 1;
  }
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

std::string_view shell_file(std::string_view name) {
  for (const auto& [file, bytes] : desktop::embedded_shell_scripts()) {
    if (file == name) {
      return bytes;
    }
  }
  return {};
}

}  // namespace

std::optional<UiFile> find_ui_file(std::string_view request_path) {
  if (const auto name = relative_file_name(request_path)) {
    if (const auto bytes = embedded(*name)) {
      return UiFile{*bytes, content_type_for(*name)};
    }
  }
  if (const auto index = embedded("index.html")) {
    return UiFile{*index, content_type_for("index.html")};
  }
  return std::nullopt;
}

std::string_view bridge_script() {
  return shell_file("bridge.js");
}

std::string_view app_icon_png() {
  return shell_file("icons/kesto-backup.png");
}

}  // namespace kesto
