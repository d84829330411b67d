#include "shell/common/login_entry.h"

#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(LoginEntry, LivesInTheAutostartFolderOfTheConfigurationBase) {
  TempDir root;
  {
    ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
    ScopedEnv home("HOME", (root / "home").string());
    EXPECT_EQ(login_entry_path(), (root / "config/autostart/kesto-backup.desktop").string());
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", (root / "home").string());
    EXPECT_EQ(login_entry_path(), (root / "home/.config/autostart/kesto-backup.desktop").string());
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(login_entry_path(), std::nullopt);
    EXPECT_EQ(login_entry_enabled(), std::nullopt);
    EXPECT_FALSE(set_login_entry(true));
  }
}

TEST(LoginEntry, IsWrittenReadAndRemoved) {
  TempDir root;
  testing::IsolatedHome isolated(root.path());
  const fs::path file = root / ".config/autostart/kesto-backup.desktop";
  EXPECT_EQ(login_entry_enabled(), false);
  EXPECT_TRUE(set_login_entry(false));  // nothing to remove is fine

  ASSERT_TRUE(set_login_entry(true));
  const std::string content = testing::read_file(file);
  const std::string binary =
      (fs::read_symlink("/proc/self/exe").parent_path() / "kesto-backup").string();
  EXPECT_TRUE(content.starts_with("[Desktop Entry]\n")) << content;
  EXPECT_NE(content.find("\nType=Application\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\nExec=" + binary + " --minimized\n"), std::string::npos) << content;
  EXPECT_EQ(login_entry_enabled(), true);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  ASSERT_TRUE(set_login_entry(true));  // rewriting is harmless
  EXPECT_EQ(login_entry_enabled(), true);

  ASSERT_TRUE(set_login_entry(false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(login_entry_enabled(), false);
}

TEST(LoginEntry, AnEntrySwitchedOffByTheDesktopIsDisabled) {
  TempDir root;
  testing::IsolatedHome isolated(root.path());
  const fs::path file = root / ".config/autostart/kesto-backup.desktop";
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    testing::write_file(file, std::string("[Desktop Entry]\nExec=x\n") + line + "\n");
    EXPECT_EQ(login_entry_enabled(), false) << line;
  }
}

TEST(LoginEntry, ReportsWhatItCannotReadOrWrite) {
  TempDir root;
  testing::IsolatedHome isolated(root.path());
  const fs::path file = root / ".config/autostart/kesto-backup.desktop";
  testing::write_file(file, "[Desktop Entry]\nExec=x\n");
  fs::permissions(root / ".config", fs::perms(0755));
  fs::permissions(root / ".config/autostart", fs::perms(0755));
  fs::permissions(file, fs::perms(0600));

  const std::string seen_by_nobody = testing::run_as_nobody([] {
    const auto state = login_entry_enabled();
    const auto removed = set_login_entry(false);
    return std::string(state ? "readable" : "unreadable") + "/" +
           (removed ? "removed" : "error: " + removed.error());
  });
  EXPECT_EQ(seen_by_nobody, "unreadable/error: " + file.string() + ": " + std::strerror(EACCES));
  EXPECT_TRUE(fs::exists(file));
}

TEST(LoginEntry, AFolderThatCannotBeMadeIsAnError) {
  TempDir root;
  testing::write_file(root / "file", "");
  ScopedEnv config("XDG_CONFIG_HOME", (root / "file").string());
  const auto done = set_login_entry(true);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with((root / "file/autostart").string() + ": ")) << done.error();
}

}  // namespace
}  // namespace kesto
