/*
 * Exercises the login entry against temporary folders, steering the code through the environment
 * variables from which it derives its path. The tests that touch the file set those variables
 * first, because the path is worked out anew on each call. One table test covers the escaping of
 * Exec arguments by itself. The rest follow an entry through writing, reading, switching off and
 * removal, and through the cases where the file or its folder is out of reach.
 */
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
    // Empty must behave like unset, so the path falls back to .config under HOME.
    ScopedEnv config("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", (root / "home").string());
    EXPECT_EQ(login_entry_path(), (root / "home/.config/autostart/kesto-backup.desktop").string());
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(login_entry_path(), std::nullopt);
    // With no path to look at, the state is unknown rather than disabled, and writing is an error.
    EXPECT_EQ(login_entry_enabled(), std::nullopt);
    EXPECT_FALSE(set_login_entry(true));
  }
}

TEST(DesktopExecArgument, QuotesReservedCharactersAndDoublesPercent) {
  struct Case {
    std::string argument;
    std::string exec;  // as it stands in the file
  };
  // The expected values show both escaping passes. In the case with a"b, the quote becomes \" and
  // then \\", while the lone backslash before e becomes two and then four. %u is doubled so that
  // it is not taken for a field code, and an empty argument still yields a pair of quotes.
  const Case cases[] = {
      {"/usr/bin/kesto-backup", "/usr/bin/kesto-backup"},
      {"/opt/100%/kesto-backup", "/opt/100%%/kesto-backup"},
      {"/home/a b/kesto-backup", R"("/home/a b/kesto-backup")"},
      {"/home/50% off/k", R"("/home/50%% off/k")"},
      {"/home/%u/k", "/home/%%u/k"},
      {R"(/a"b$c`d\e/k)", R"("/a\\"b\\$c\\`d\\\\e/k")"},
      {"/a&b;c|d<e>f~g*h?i#j(k)l'm/k", R"("/a&b;c|d<e>f~g*h?i#j(k)l'm/k")"},
      {"/a\tb/k", R"("/a\tb/k")"},
      {"/a\nb/k", R"("/a\nb/k")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_argument(c.argument), c.exec) << c.argument;
  }
}

TEST(LoginEntry, IsWrittenReadAndRemoved) {
  TempDir root;
  testing::IsolatedHome isolated(root.path());
  const fs::path file = root / ".config/autostart/kesto-backup.desktop";
  // A missing file is a definite "disabled", not an unknown state.
  EXPECT_EQ(login_entry_enabled(), false);
  EXPECT_TRUE(set_login_entry(false));  // nothing to remove is fine

  ASSERT_TRUE(set_login_entry(true));
  const std::string content = testing::read_file(file);
  // The expected path is built from the folder of the running test program, just as
  // desktop_binary_path builds it; the binary itself need not exist.
  const std::string binary =
      (fs::read_symlink("/proc/self/exe").parent_path() / "kesto-backup").string();
  EXPECT_TRUE(content.starts_with("[Desktop Entry]\n")) << content;
  EXPECT_NE(content.find("\nType=Application\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\nExec=" + binary + " --minimized\n"), std::string::npos) << content;
  EXPECT_EQ(login_entry_enabled(), true);
  // The rename has turned the temporary file into the entry, so none is left behind.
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
    // The Exec line alone would count as enabled; only the added last line turns the answer to
    // false.
    testing::write_file(file, std::string("[Desktop Entry]\nExec=x\n") + line + "\n");
    EXPECT_EQ(login_entry_enabled(), false) << line;
  }
}

TEST(LoginEntry, ReportsWhatItCannotReadOrWrite) {
  TempDir root;
  testing::IsolatedHome isolated(root.path());
  const fs::path file = root / ".config/autostart/kesto-backup.desktop";
  testing::write_file(file, "[Desktop Entry]\nExec=x\n");
  // With these modes another user can reach the file but neither open it, as it is 0600, nor
  // remove it, as that needs write permission on its folder. So the unknown state comes from the
  // failed open, not from the check that the file exists.
  fs::permissions(root / ".config", fs::perms(0755));
  fs::permissions(root / ".config/autostart", fs::perms(0755));
  fs::permissions(file, fs::perms(0600));

  const std::string seen_by_nobody = testing::run_as_nobody([] {
    const auto state = login_entry_enabled();
    const auto removed = set_login_entry(false);
    // Folds both outcomes into one string, so that a single comparison outside checks them
    // together with the text of the error.
    return std::string(state ? "readable" : "unreadable") + "/" +
           (removed ? "removed" : "error: " + removed.error());
  });
  EXPECT_EQ(seen_by_nobody, "unreadable/error: " + file.string() + ": " + std::strerror(EACCES));
  EXPECT_TRUE(fs::exists(file));
}

// Only an installed program takes over an entry that starts another copy; a test binary runs from
// the build folder, like a developer's build, and leaves an installed program's entry alone.
TEST(LoginEntry, AProgramRunFromItsBuildFolderLeavesAnotherCopysEntryAlone) {
  TempDir root;
  testing::IsolatedHome isolated(root.path());
  const fs::path file = root / ".config/autostart/kesto-backup.desktop";
  // This path differs from the test program's own, so adopting the entry would change the file and
  // the last check would notice.
  const std::string installed =
      "[Desktop Entry]\nType=Application\nExec=/usr/bin/kesto-backup --minimized\n";
  testing::write_file(file, installed);
  EXPECT_FALSE(runs_installed());
  // Returns before it reads the entry, because runs_installed is false; leaving an entry alone
  // counts as success.
  ASSERT_TRUE(adopt_login_entry());
  EXPECT_EQ(testing::read_file(file), installed);
}

TEST(LoginEntry, AFolderThatCannotBeMadeIsAnError) {
  TempDir root;
  // A plain file stands where the configuration folder should be, so "autostart" cannot be created
  // inside it.
  testing::write_file(root / "file", "");
  ScopedEnv config("XDG_CONFIG_HOME", (root / "file").string());
  const auto done = set_login_entry(true);
  ASSERT_FALSE(done);
  // The error names the folder, not the entry: the write stops at creating the parent, before any
  // temporary file is opened.
  EXPECT_TRUE(done.error().starts_with((root / "file/autostart").string() + ": ")) << done.error();
}

}  // namespace
}  // namespace kesto
