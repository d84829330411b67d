// Small file helpers both shells share: replacing a file's content atomically and the content
// type of a screen's file. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kesto {

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config; nothing when neither
// is set.
std::optional<std::string> config_home();

// Writes `text` to a temporary file beside `path`, then renames it over `path`, so that a reader
// never sees half a file. Creates the parent folder. The error names the path and the cause.
tl::expected<void, std::string> write_file_atomically(const std::string& path,
                                                      std::string_view text);

// "text/javascript; charset=utf-8" for "x.js", and so on; a byte stream for an unknown kind.
std::string_view content_type_for(std::string_view file_name);

}  // namespace kesto
