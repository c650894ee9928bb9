// Hoist windows in the real GTK shell under Xvfb, driven through the page bridge of "main" as the
// web interface drives them.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shell/gui_fixture.h"

namespace lm {
namespace {

class HoistGui : public test::GuiShell {
protected:
  void SetUp() override { start(); }

  // The answer of invoke(cmd, args) from the main page: "ok <json>" or "err <json>".
  std::string invoke(std::string_view cmd, std::string_view args_js) {
    return GuiShell::invoke("main", cmd, args_js, 10000);
  }

  std::string create(std::string_view id, int w, int h) {
    return invoke("rdp_hoist_create_window", "{sessionId: 'sess-1', hoistId: '" + std::string(id) +
                                                 "', initialW: " + std::to_string(w) +
                                                 ", initialH: " + std::to_string(h) +
                                                 ", title: 'Remote editor'}");
  }

  // Waits until the hoist page reports the given inner size.
  bool has_inner_size(std::string_view label, int w, int h) {
    const std::string want = "[" + std::to_string(w) + "," + std::to_string(h) + "]";
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto size = js(label, "return [window.innerWidth, window.innerHeight];", 1000);
      if (size) {
        last = *size;
        if (last == want) return true;
      }
      shell_->run_until([] { return false; }, 50);
    }
    ADD_FAILURE() << label << " is " << last << ", want " << want;
    return false;
  }

  std::vector<std::string> labels() {
    auto l = shell_->windows().labels();
    std::sort(l.begin(), l.end());
    return l;
  }
};

TEST_F(HoistGui, CreateResizeDestroy) {
  ASSERT_EQ(create("a", 320, 240), "ok null");
  ASSERT_TRUE(wait_ready("hoist-a"));
  EXPECT_EQ(shell_->page_url("hoist-a"),
            "lm-app://localhost/rdp/hoist.html?session=sess-1&hoist=a");
  EXPECT_TRUE(has_inner_size("hoist-a", 320, 240));

  // Growing, shrinking (the maximum follows), then growing past the last maximum.
  EXPECT_EQ(invoke("rdp_hoist_resize", "{hoistId: 'a', w: 800, h: 600}"), "ok null");
  EXPECT_TRUE(has_inner_size("hoist-a", 800, 600));
  EXPECT_EQ(invoke("rdp_hoist_resize", "{hoistId: 'a', w: 400, h: 300}"), "ok null");
  EXPECT_TRUE(has_inner_size("hoist-a", 400, 300));
  EXPECT_EQ(invoke("rdp_hoist_resize", "{hoistId: 'a', w: 900, h: 700}"), "ok null");
  EXPECT_TRUE(has_inner_size("hoist-a", 900, 700));

  EXPECT_EQ(invoke("rdp_hoist_destroy_window", "{hoistId: 'a'}"), "ok null");
  ASSERT_TRUE(shell_->run_until([&] { return !shell_->windows().exists("hoist-a"); }, 5000));
  EXPECT_EQ(invoke("rdp_hoist_resize", "{hoistId: 'a', w: 10, h: 10}").substr(0, 4), "err ");
}

TEST_F(HoistGui, CloseAllClosesTheHoistWindowsOnly) {
  for (auto id : {"a", "b", "c"}) ASSERT_EQ(create(id, 200, 150), "ok null");
  ASSERT_EQ(labels(), (std::vector<std::string>{"hoist-a", "hoist-b", "hoist-c", "main"}));
  EXPECT_EQ(invoke("rdp_hoist_close_all", "{}"), "ok 3");
  ASSERT_TRUE(
      shell_->run_until([&] { return labels() == std::vector<std::string>{"main"}; }, 5000));
  EXPECT_EQ(invoke("rdp_hoist_close_all", "{}"), "ok 0");
}

TEST_F(HoistGui, ClosingMainClosesEveryHoistWindow) {
  for (auto id : {"a", "b"}) ASSERT_EQ(create(id, 200, 150), "ok null");
  ASSERT_TRUE(shell_->windows().request_close("main"));
  ASSERT_TRUE(shell_->run_until([&] { return labels().empty(); }, 5000)) << labels().size();
}

} // namespace
} // namespace lm
