#include <climits>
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

// The page can write the file: a planted full-screen state never takes the screen with the main
// window; maximised stays, and other windows keep what was saved.
TEST(WindowState, RestoreNeverMakesMainFullScreenButKeepsItMaximised) {
  const std::vector<MonitorRect> monitors = {{0, 0, 1920, 1080, 0, 27, 1920, 1053}};
  struct Case {
    std::string_view name;
    bool maximized, fullscreen, is_main;
    std::uint32_t flags;
    bool want_maximized, want_fullscreen;
  };
  const Case kCases[] = {
      {"planted_fullscreen_main", false, true, true, kStateAll, false, false},
      {"planted_fullscreen_and_maximised_main", true, true, true, kStateAll, true, false},
      {"maximised_main", true, false, true, kStateAll, true, false},
      {"fullscreen_other_window", false, true, false, kStateAll, false, true},
      {"fullscreen_not_restored_at_all", false, true, false, kStateAll & ~kStateFullscreen, false,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const WindowState saved{1920, 1080, 0, 0, 0, 0, c.maximized, true, false, c.fullscreen};
    RestorePlan plan = plan_restore(saved, monitors, c.is_main, c.flags);
    EXPECT_EQ(plan.state.maximized, c.want_maximized);
    EXPECT_EQ(plan.state.fullscreen, c.want_fullscreen);
    EXPECT_LE(plan.state.width + kFrameAllowanceWidth, 1920u) << "within the work area";
    EXPECT_LE(plan.state.height + kFrameAllowanceHeight, 1053u);
    if (c.is_main) {
      EXPECT_TRUE(plan.state.decorated);
    }
  }
}

// A planted or stale file must still leave a usable window: sizes raised to the minimum and fitted
// to the monitor the window lands on (in logical pixels, frame included), impossible sizes
// refused, places brought onto that monitor, the main window always decorated and shown.
TEST(WindowState, RestoreClampsFitsAndRefusesWhatCannotBeRight) {
  // A 1920 x 1080 monitor at scale 2 (960 x 540 logical, a 19-pixel panel on top), and a second
  // one at scale 1 to its right.
  const std::vector<MonitorRect> monitors = {{0, 0, 960, 540, 0, 19, 960, 521},
                                             {960, 0, 1280, 1024, 960, 0, 1280, 1024}};
  auto state = [](std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y,
                  bool decorated = true, bool visible = true) {
    return WindowState{w, h, x, y, x, y, false, visible, decorated, false};
  };
  struct Case {
    std::string_view name;
    WindowState saved;
    bool is_main;
    bool apply_size, apply_position;
    std::uint32_t width, height;
    std::int32_t x, y;
    bool decorated, visible;
  };
  const Case kCases[] = {
      {"fits", state(640, 400, 100, 60), true, true, true, 640, 400, 100, 60, true, true},
      {"planted_1x1_undecorated", state(1, 1, 10, 30, false), true, true, true, 320, 240, 10, 30,
       true, true},
      {"tiny_other_window_keeps_its_frame_flag", state(5, 5, 10, 30, false), false, true, true, 320,
       240, 10, 30, false, true},
      {"hidden_main", state(640, 400, 100, 60, true, false), true, true, true, 640, 400, 100, 60,
       true, true},
      {"scale_1_size_on_scale_2_monitor", state(1000, 700, 460, 190), true, true, true, 824, 407,
       120, 85, true, true},
      {"partly_off_the_bottom_right", state(800, 500, 900, 400), true, true, true, 800, 407, 144,
       85, true, true},
      {"lands_on_the_second_monitor_and_is_brought_onto_it", state(1000, 700, 1500, 100), true,
       true, true, 1000, 700, 1224, 100, true, true},
      {"too_big_for_the_second", state(3000, 2000, 1000, 0), true, true, true, 1104, 848, 1000, 0,
       true, true},
      {"just_fits", state(944, 473, 0, 19), true, true, true, 944, 473, 0, 19, true, true},
      {"zero_size_refused", state(0, 700, 100, 60), true, false, true, 0, 700, 100, 60, true, true},
      {"past_any_window_system", state(40000, 700, 100, 60), true, false, true, 40000, 700, 100, 60,
       true, true},
      {"far_away", state(640, 400, 90000, -90000), true, true, false, 640, 400, 90000, -90000, true,
       true},
      {"far_away_and_huge", state(4000000000u, 4000000000u, INT32_MIN, INT32_MIN), true, false,
       false, 4000000000u, 4000000000u, INT32_MIN, INT32_MIN, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RestorePlan plan = plan_restore(c.saved, monitors, c.is_main);
    EXPECT_EQ(plan.apply_size, c.apply_size);
    EXPECT_EQ(plan.apply_position, c.apply_position);
    EXPECT_EQ(plan.state.width, c.width);
    EXPECT_EQ(plan.state.height, c.height);
    EXPECT_EQ(plan.state.x, c.x);
    EXPECT_EQ(plan.state.y, c.y);
    EXPECT_EQ(plan.state.decorated, c.decorated);
    EXPECT_EQ(plan.state.visible, c.visible);
  }
  // Without monitor facts only the minimum applies; a monitor smaller than the minimum wins.
  RestorePlan blind = plan_restore(state(2, 2, 0, 0), {}, true);
  EXPECT_EQ(std::make_pair(blind.state.width, blind.state.height), std::make_pair(320u, 240u));
  RestorePlan small = plan_restore(state(2, 2, 0, 0), {{0, 0, 300, 200}}, true);
  EXPECT_EQ(std::make_pair(small.state.width, small.state.height), std::make_pair(284u, 152u));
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
