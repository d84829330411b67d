/*
 * Looks up the configuration folder in the environment, replaces files by way of a temporary
 * neighbour and maps file extensions to content types. The functions do not call one another and
 * keep no state between calls. A missing folder or a failed write comes back as a value for the
 * caller to check.
 */
#include "shell/common/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "app/db/data_dir.h"

namespace kesto {

namespace fs = std::filesystem;

std::optional<std::string> config_home() {
  // A variable that is set but empty counts as unset, here and for HOME below.
  if (auto base = process_env("XDG_CONFIG_HOME"); base && !base->empty()) {
    return base;
  }
  auto home = process_env("HOME");
  if (!home || home->empty()) {
    return std::nullopt;
  }
  return *home + "/.config";
}

tl::expected<void, std::string> write_file_atomically(const std::string& path,
                                                      std::string_view text) {
  std::error_code error;
  const fs::path folder = fs::path(path).parent_path();
  // A bare name such as "x.json" has an empty parent, and there is no folder to make.
  if (!folder.empty()) {
    fs::create_directories(folder, error);
    if (error) {
      return tl::unexpected(folder.string() + ": " + error.message());
    }
  }
  const std::string temporary = path + ".tmp";
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Pushes out buffered bytes, so that a full disk shows in the one check below, which also
    // covers a failed open.
    out.flush();
    if (!out) {
      // Taken before the removal, which may change errno.
      const std::string reason = std::strerror(errno);
      fs::remove(temporary, error);
      return tl::unexpected(temporary + ": " + reason);
    }
  }
  // Both names are in the same folder, so the rename replaces an existing file in one step.
  fs::rename(temporary, path, error);
  if (error) {
    // Copied first, because the removal reuses the same error variable.
    const std::string reason = error.message();
    fs::remove(temporary, error);
    return tl::unexpected(path + ": " + reason);
  }
  return {};
}

std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
  };
  const auto dot = file_name.rfind('.');
  const auto slash = file_name.rfind('/');
  // The dot must come after the last slash: "a.b/readme" has its dot at 1 and its slash at 3, so
  // it has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = file_name.substr(dot);
    for (const auto& [ext, type] : kTypes) {
      if (extension == ext) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace kesto
