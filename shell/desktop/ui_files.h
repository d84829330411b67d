// The files the web view shows, compiled into the binary: the built screens, or the shell's own
// stand-in page when the screens were not built, served under the app's own scheme; and the
// bridge script that every page of that scheme receives before its own scripts. Read-only data;
// safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace kesto {

inline constexpr std::string_view kAppScheme = "kesto";
inline constexpr std::string_view kAppOrigin = "kesto://app";
inline constexpr std::string_view kAppStartAddress = "kesto://app/";

struct UiFile {
  std::string_view bytes;
  std::string_view content_type;
};

// The file for a request path of the app's scheme ("/", "/assets/index.js", "/taches"): the file
// of that name, else index.html (a screen's address survives a reload). A path that leaves the
// root ("..") gets index.html too. Nothing when there is no index.html at all.
std::optional<UiFile> find_ui_file(std::string_view request_path);

// The application's icon, a PNG image.
std::string_view app_icon_png();

// The page side of the invoke channel and events (window.__KESTO_DESKTOP__).
std::string_view bridge_script();

}  // namespace kesto
