/*
 * Checks that messages reach the file under logs/ and that logging goes on without one; both tests
 * replace spdlog's process-wide logger and put a console-only one back at the end.
 */
#include "shell/common/diagnostic_log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/tests/test_support.h"

namespace kesto {
namespace {

TEST(DiagnosticLog, WritesToAFileInTheDataFoldersLogs) {
  testing::TempDir data;
  init_diagnostic_log(data.path().string());
  diagnostic_info("démarrage");
  diagnostic_warning("kesto_backup_lib::app::autostart", "lancement au démarrage non appliqué: x");
  spdlog::default_logger()->flush();
  const std::string content = testing::read_file(data / "logs/kesto-backup.log");
  EXPECT_NE(content.find("démarrage"), std::string::npos) << content;
  EXPECT_NE(
      content.find("[kesto_backup_lib::app::autostart] lancement au démarrage non appliqué: x"),
      std::string::npos)
      << content;
  init_diagnostic_log("");  // console only again, so the file can go
}

TEST(DiagnosticLog, AFolderThatCannotHoldLogsLeavesTheConsole) {
  testing::TempDir data;
  // A plain file named logs blocks the folder, so setting up the file sink throws and
  // init_diagnostic_log goes on with the console sink alone.
  testing::write_file(data / "logs", "a file where the folder should be");
  init_diagnostic_log(data.path().string());
  diagnostic_error("still logging");
  init_diagnostic_log("");
}

}  // namespace
}  // namespace kesto
