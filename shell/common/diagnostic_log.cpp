/*
 * Builds one spdlog logger from a console sink and, where it can, a rotating file sink, and makes
 * it the process-wide default through which the functions below write.
 */
#include "shell/common/diagnostic_log.h"

#include <filesystem>
#include <memory>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace kesto {

void init_diagnostic_log(const std::string& data_folder) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  if (!data_folder.empty()) {
    try {
      const auto folder = std::filesystem::path(data_folder) / "logs";
      std::filesystem::create_directories(folder);
      // The file is rotated before it outgrows 5 * 1024 * 1024 = 5242880 bytes, and up to three
      // older ones are kept.
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (folder / "kesto-backup.log").string(), 5 * 1024 * 1024, 3));
    } catch (const std::exception&) {
      // Console only: a log file that cannot be made must not stop the program.
    }
  }
  auto logger = std::make_shared<spdlog::logger>("kesto-backup", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  // Flushing at the same level as the filter means a logged line does not wait in a buffer if the
  // program dies.
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

void diagnostic_info(std::string_view text) {
  // Passed as an argument, so braces in the text are not read as format fields.
  spdlog::info("{}", text);
}

void diagnostic_warning(std::string_view target, std::string_view text) {
  spdlog::warn("[{}] {}", target, text);
}

void diagnostic_error(std::string_view text) {
  spdlog::error("{}", text);
}

}  // namespace kesto
