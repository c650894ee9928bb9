#include <fstream>

#include <gtest/gtest.h>

#include "src/window_state/window_state.h"
#include "tests/support/test_support.h"

namespace lm::app {
namespace {

TEST(WindowState, FileRoundTripsAndSkipsMalformedEntries) {
  WindowStateMap states;
  states["main"] = {1280, 800, -20, 40, 10, 20, false, true, true, false};
  states["hoist-a"] = {300, 200, 5, 6, 7, 8, true, false, false, true};
  std::string text = write_window_states(states);
  EXPECT_EQ(
      text,
      R"({"hoist-a":{"width":300,"height":200,"x":5,"y":6,"prev_x":7,"prev_y":8,"maximized":true,)"
      R"("visible":false,"decorated":false,"fullscreen":true},)"
      R"("main":{"width":1280,"height":800,"x":-20,"y":40,"prev_x":10,"prev_y":20,"maximized":false,)"
      R"("visible":true,"decorated":true,"fullscreen":false}})");
  auto back = parse_window_states(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, states);

  auto partial = parse_window_states(
      R"({"main":{"width":10,"height":10,"x":0,"y":0,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false},)"
      R"("bad":{"width":-1},"worse":7})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size(), 1u);
  EXPECT_FALSE(parse_window_states("[]"));
  EXPECT_FALSE(parse_window_states("{"));
}

TEST(WindowState, RestoreNeverHidesMainOrPlacesItOffEveryMonitor) {
  std::vector<MonitorRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    std::string_view name;
    WindowState saved;
    bool is_main;
    bool apply_position, visible;
  };
  const Case kCases[] = {
      {"on_first", {800, 600, 100, 100, 0, 0, false, true, true, false}, true, true, true},
      {"on_second", {800, 600, 2000, 100, 0, 0, false, true, true, false}, true, true, true},
      {"far_right", {800, 600, 5000, 100, 0, 0, false, true, true, false}, true, false, true},
      {"negative", {800, 600, -790, -590, 0, 0, false, true, true, false}, true, false, true},
      {"hidden_main", {800, 600, 100, 100, 0, 0, false, false, true, false}, true, true, true},
      {"hidden_other", {800, 600, 100, 100, 0, 0, false, false, true, false}, false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RestorePlan plan = plan_restore(c.saved, monitors, c.is_main);
    EXPECT_EQ(plan.apply_position, c.apply_position);
    EXPECT_EQ(plan.state.visible, c.visible);
    EXPECT_TRUE(plan.apply_size);
  }
  EXPECT_FALSE(
      plan_restore({0, 0, 10, 10, 0, 0, false, true, true, false}, monitors, true).apply_size);
  EXPECT_FALSE(
      plan_restore({800, 600, 10, 10, 0, 0, false, true, true, false}, {}, true).apply_position);
}

TEST(WindowState, SaveIsAtomicAndLoadTreatsAbsenceAsEmpty) {
  test::TempDir tmp;
  auto empty = load_window_states(tmp.path() / "none");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  WindowStateMap states{{"main", {640, 480, 1, 2, 3, 4, false, true, true, false}}};
  ASSERT_TRUE(save_window_states(tmp.path() / "cfg", states));
  auto loaded = load_window_states(tmp.path() / "cfg");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, states);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cfg" / ".window-state.json.tmp"));
  { std::ofstream(tmp.path() / "cfg" / ".window-state.json") << "garbage"; }
  EXPECT_FALSE(load_window_states(tmp.path() / "cfg"));
}

} // namespace
} // namespace lm::app
