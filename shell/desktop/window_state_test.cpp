/*
 * Checks the conversion between WindowState and JSON text on strings alone, without touching the
 * state file. The cases cover a round trip, several labels in one document, and damaged or odd
 * records.
 */
#include "shell/desktop/window_state.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

// The size lies above the 960 by 640 minimum, so raising it on reading cannot alter the result.
// The negative x shows that positions left of the origin survive.
TEST(WindowStateTest, ReadsWhatItWrites) {
  WindowState state;
  state.width = 1100;
  state.height = 720;
  state.x = -20;
  state.y = 35;
  state.maximized = true;
  state.visible = false;
  state.fullscreen = true;
  const std::string text = window_state_to_json("", "main", state);
  EXPECT_EQ(window_state_from_json(text, "main"), state);
  EXPECT_EQ(window_state_from_json(text, "other"), std::nullopt);
}

TEST(WindowStateTest, KeepsTheOtherWindowsOfTheFile) {
  WindowState first;
  first.width = 1000;
  WindowState second;
  second.height = 700;
  // The inner call's output is the outer call's existing text, as when two windows save in turn.
  const std::string text =
      window_state_to_json(window_state_to_json("", "settings", first), "main", second);
  EXPECT_EQ(window_state_from_json(text, "settings"), first);
  EXPECT_EQ(window_state_from_json(text, "main"), second);
  // A file that cannot be read is replaced rather than kept.
  EXPECT_EQ(window_state_from_json(window_state_to_json("{oops", "main", second), "main"), second);
}

WindowState sized(int width, int height, std::optional<int> x = {}, std::optional<int> y = {}) {
  WindowState state;
  state.width = width;
  state.height = height;
  state.x = x;
  state.y = y;
  return state;
}

// An empty record yields the defaults, while a record that is not an object yields nothing. Fields
// fail one by one: the oversized width falls back to 1280 while the height of 900 beside it is
// kept.
TEST(WindowStateTest, ToleratesWhatAnotherHandLeftInTheFile) {
  const struct {
    const char* text;
    std::optional<WindowState> expected;
  } cases[] = {
      {"", std::nullopt},
      {"[1, 2]", std::nullopt},
      {R"({"main": 3})", std::nullopt},
      {R"({"main": {}})", WindowState{}},
      {R"({"main": {"width": "wide", "maximized": 1, "x": 5}})", WindowState{}},
      {R"({"main": {"width": 200, "height": 100}})",
       sized(kMainWindowMinWidth, kMainWindowMinHeight)},
      {R"({"main": {"width": 99999999999, "height": 900, "x": 10, "y": 20}})",
       sized(kMainWindowWidth, 900, 10, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(window_state_from_json(c.text, "main"), c.expected);
  }
}

}  // namespace
}  // namespace kesto
