// The main window's remembered state: size, position, maximised, visible, decorations and
// full-screen, kept in $XDG_CONFIG_HOME/com.lorvane.kesto-backup/.window-state.json (else
// ~/.config/...) under the window's label, and read back at the next start. No GTK here: the
// window code turns a WindowState into requests to the window. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kesto {

inline constexpr int kMainWindowWidth = 1280;
inline constexpr int kMainWindowHeight = 840;
inline constexpr int kMainWindowMinWidth = 960;
inline constexpr int kMainWindowMinHeight = 640;

struct WindowState {
  // The size and position of the window when it is neither maximised nor full-screen.
  int width = kMainWindowWidth;
  int height = kMainWindowHeight;
  std::optional<int> x;  // both or neither
  std::optional<int> y;
  bool maximized = false;
  bool visible = true;
  bool decorated = false;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
};

// The state file's path; nothing when neither XDG_CONFIG_HOME nor HOME is set.
std::optional<std::string> window_state_path();

// The state of `label` in the file's text. Nothing when the text is not JSON or holds no record
// for the label; a field that is missing or of the wrong type keeps its default, and a size below
// the window's minimum is raised to it.
std::optional<WindowState> window_state_from_json(std::string_view text, std::string_view label);

// The file's text holding `state` under `label`, beside the other labels of `existing` (the
// current text of the file, possibly empty or unreadable).
std::string window_state_to_json(std::string_view existing, std::string_view label,
                                 const WindowState& state);

std::optional<WindowState> load_window_state(std::string_view label);

// Writes through a temporary file renamed into place; the error names the path and the reason.
tl::expected<void, std::string> save_window_state(std::string_view label, const WindowState& state);

}  // namespace kesto
