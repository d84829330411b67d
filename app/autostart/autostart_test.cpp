/*
 * Drives the launch-at-login functions against a fake shell whose entry state is set by the test,
 * known or unreadable, and whose changes can be made to fail. What the functions did is then read
 * back from the shell as the changes requested and the warnings raised.
 */
#include "app/autostart/autostart.h"

#include <gtest/gtest.h>

#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::FakeShell;

TEST(ApplyLaunchAtLogin, SwitchesTheEntryOnlyWhenNeeded) {
  struct Case {
    std::optional<bool> state;  // nothing: unreadable
    bool wanted;
    bool switching_fails;
    std::vector<bool> switched;
    bool warned;
  };
  // A refused change still counts as requested: with the entry off, wanted on and the shell
  // refusing, the list holds true and one warning follows.
  const Case cases[] = {
      {false, true, false, {true}, false},
      {true, false, false, {false}, false},
      {true, true, false, {}, false},
      {false, false, false, {}, false},
      // Unreadable: only switching on is attempted.
      {std::nullopt, true, false, {true}, false},
      {std::nullopt, false, false, {}, false},
      {false, true, true, {true}, true},
      {true, false, true, {false}, true},
  };
  for (const auto& c : cases) {
    // An unreadable state shows as -1 in a failure message, apart from 0 for off and 1 for on.
    SCOPED_TRACE(::testing::Message() << "state " << (c.state ? int(*c.state) : -1) << " wanted "
                                      << c.wanted << " fails " << c.switching_fails);
    FakeShell shell;
    shell.set_login_state(c.state);
    if (c.switching_fails) {
      shell.fail_login_changes("refused");
    }
    apply_launch_at_login(shell, c.wanted);
    EXPECT_EQ(shell.login_changes(), c.switched);
    if (c.warned) {
      EXPECT_EQ(
          shell.warnings(),
          (std::vector<FakeShell::Warning>{{"kesto_backup_lib::app::autostart",
                                            "lancement au démarrage non appliqué: refused"}}));
    } else {
      EXPECT_TRUE(shell.warnings().empty());
    }
  }
}

TEST(LaunchAtLoginState, IsFalseWhenUnreadable) {
  FakeShell shell;
  shell.set_login_state(std::nullopt);
  EXPECT_FALSE(launch_at_login_state(shell));
  // The same shell then reads true, so the false above came from the unreadable state.
  shell.set_login_state(true);
  EXPECT_TRUE(launch_at_login_state(shell));
}

}  // namespace
}  // namespace kesto
