// The diagnostic log of the shells (not the user's backup log): spdlog to the console and to a
// rotating file kesto-backup.log in the data folder's logs/ folder. Call once at start-up.
#pragma once

#include <string>
#include <string_view>

namespace kesto {

// `data_folder` may be empty (console only).
void init_diagnostic_log(const std::string& data_folder);

void diagnostic_info(std::string_view text);
void diagnostic_warning(std::string_view target, std::string_view text);
void diagnostic_error(std::string_view text);

}  // namespace kesto
