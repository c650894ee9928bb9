// Hoist-window commands through the dispatcher, on a window host in memory.
#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/rdp/commands/hoist_commands.h"
#include "tests/support/command_harness.h"
#include "tests/support/recording_window_host.h"
#include "tests/support/test_support.h"

namespace lm::rdp {
namespace {

class Hoist : public ::testing::Test {
protected:
  Hoist() : harness_(platform::Platform{.windows = &windows_}) {}

  std::string call(std::string_view command, std::string_view args = "{}") {
    return harness_.call(command, args).dump();
  }
  std::string create(std::string_view hoist, std::string_view session = "s1", std::uint32_t w = 640,
                     std::uint32_t h = 480, std::string_view title = "Editor") {
    return call(
        "rdp_hoist_create_window",
        fmt::format(R"({{"sessionId":"{}","hoistId":"{}","initialW":{},"initialH":{},"title":{}}})",
                    session, hoist, w, h, json::quote(title)));
  }

  test::RecordingWindowHost windows_;
  test::CommandHarness harness_;
};

constexpr std::string_view kHint =
    "Retry. If the problem persists, copy the details below and contact support.";

std::string session_error(std::string_view text) {
  return fmt::format(R"(err {{"code":"session_error","hint":"{}","message":"session error: {}"}})",
                     kHint, text);
}

TEST_F(Hoist, CreateBuildsAnUndecoratedWindowOnTheHoistPage) {
  EXPECT_EQ(create("h1", "sess-9", 0, 0, "\u202e\t"), "ok null");
  auto w = windows_.window("hoist-h1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->window_spec.url, "rdp/hoist.html?session=sess-9&hoist=h1");
  EXPECT_EQ(w->window_spec.title, "Loamstead remote window");
  EXPECT_EQ(w->width, 1u);
  EXPECT_EQ(w->height, 1u);
  EXPECT_TRUE(w->window_spec.resizable);
  EXPECT_FALSE(w->window_spec.decorated);
  EXPECT_FALSE(w->window_spec.transparent);
  EXPECT_FALSE(w->max_size);

  // Creating again leaves the open window alone, even for another session.
  EXPECT_EQ(create("h1", "other", 100, 100, "New"), "ok null");
  EXPECT_EQ(windows_.window("hoist-h1")->window_spec.url, "rdp/hoist.html?session=sess-9&hoist=h1");
  EXPECT_EQ(windows_.calls(), std::vector<std::string>{"create hoist-h1 1x1"});
}

TEST_F(Hoist, CreateChecksInOrderAndCutsTheTitle) {
  std::string title_1024;
  for (int i = 0; i < 512; ++i) title_1024 += "\u00e9";
  EXPECT_EQ(create("big", "s", 16384, 16384, title_1024), "ok null");
  EXPECT_EQ(windows_.window("hoist-big")->window_spec.title.size(),
            256u); // 128 two-byte characters

  struct Case {
    std::string_view name;
    std::string got;
    std::string want;
  };
  const Case kCases[] = {
      {"empty hoist id", create("", "bad session"),
       session_error("invalid hoist_id: len=0 (allowed: [A-Za-z0-9_-]{1,128})")},
      {"dot in hoist id", create("a.b"),
       session_error("invalid hoist_id: len=3 (allowed: [A-Za-z0-9_-]{1,128})")},
      {"space in session id", create("ok", "a b"),
       session_error("invalid session_id: len=3 (allowed: [A-Za-z0-9_-]{1,128})")},
      {"title 1025 bytes", create("ok", "s", 1, 1, std::string(1025, 't')),
       session_error("title exceeds max length (1025 > 1024)")},
      {"width over", create("ok", "s", 16385, 2),
       session_error("invalid hoist dimensions: 16385x2 (max 16384 per axis)")},
      {"height over", create("ok", "s", 3, 16385),
       session_error("invalid hoist dimensions: 3x16385 (max 16384 per axis)")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_FALSE(windows_.exists("hoist-ok"));

  windows_.fail_create = Error{ErrorCode::kUnavailable, "no display"};
  EXPECT_EQ(create("x"), session_error("create hoist window: no display"));
}

TEST_F(Hoist, ResizeMovesSizeAndMaximumTogether) {
  ASSERT_EQ(create("r", "s", 300, 200), "ok null");
  EXPECT_EQ(call("rdp_hoist_resize", R"({"hoistId":"r","w":800,"h":600})"), "ok null");
  EXPECT_EQ(call("rdp_hoist_resize", R"({"hoistId":"r","w":0,"h":100})"), "ok null");
  auto w = windows_.window("hoist-r");
  EXPECT_EQ(w->width, 1u);
  EXPECT_EQ(w->height, 100u);
  EXPECT_EQ(w->max_size, (std::pair<std::uint32_t, std::uint32_t>{1, 100}));
  EXPECT_EQ(windows_.calls().back(), "set_size hoist-r 1x100 max");

  EXPECT_EQ(call("rdp_hoist_resize", R"({"hoistId":"nope","w":1,"h":1})"),
            session_error("no hoist window with id nope"));
  EXPECT_EQ(call("rdp_hoist_resize", R"({"hoistId":"","w":1,"h":1})"),
            session_error("invalid hoist_id: len=0"));
  EXPECT_EQ(call("rdp_hoist_resize", R"({"hoistId":"r","w":16385,"h":7})"),
            session_error("invalid hoist dimensions: 16385x7 (max 16384 per axis)"));
  windows_.fail_set_size = Error{ErrorCode::kInternal, "gone"};
  EXPECT_EQ(call("rdp_hoist_resize", R"({"hoistId":"r","w":5,"h":5})"),
            session_error("set_size: gone"));
}

// Each axis up to 16384 is accepted, but no window is made larger than the work area of the
// monitor it is on: the primary one for a new window, the one under its centre for a resize.
TEST_F(Hoist, SizesAreFittedToTheWorkAreaOfTheMonitorTheWindowIsOn) {
  windows_.monitor_areas = {{0, 0, 1920, 1080, 0, 27, 1920, 1053},
                            {1920, 0, 1280, 1024, 0, 0, 0, 0}}; // the second: no work area known
  struct Case {
    std::string_view name;
    std::uint32_t w, h;
    std::optional<std::pair<std::int32_t, std::int32_t>> place; // where it is when resized
    std::uint32_t want_w, want_h;
  };
  const Case kCases[] = {
      {"largest accepted", 16384, 16384, std::nullopt, 1920, 1053},
      {"fits", 800, 600, std::nullopt, 800, 600},
      {"one axis too tall", 640, 4000, std::nullopt, 640, 1053},
      {"zero stays one", 0, 0, std::nullopt, 1, 1},
      {"on the second monitor", 16384, 16384, std::pair{2000, 100}, 1280, 1024},
      {"centre on the first", 3000, 3000, std::pair{1000, 100}, 1920, 1053},
      {"off every monitor: the primary", 16384, 5, std::pair{-9000, -9000}, 1920, 5},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "fit" + std::to_string(n++);
    if (!c.place) {
      ASSERT_EQ(create(id, "s", c.w, c.h), "ok null");
    } else {
      ASSERT_EQ(create(id, "s", 300, 200), "ok null");
      windows_.places["hoist-" + id] = *c.place;
      ASSERT_EQ(call("rdp_hoist_resize",
                     fmt::format(R"({{"hoistId":"{}","w":{},"h":{}}})", id, c.w, c.h)),
                "ok null");
    }
    auto w = windows_.window("hoist-" + id);
    ASSERT_TRUE(w);
    EXPECT_EQ(std::pair(w->width, w->height), std::pair(c.want_w, c.want_h));
    if (c.place) {
      EXPECT_EQ(w->max_size, std::pair(c.want_w, c.want_h));
    }
  }
  // No monitor known: as asked.
  windows_.monitor_areas.clear();
  ASSERT_EQ(create("blind", "s", 16384, 16384), "ok null");
  EXPECT_EQ(windows_.window("hoist-blind")->width, 16384u);
}

TEST_F(Hoist, DestroyAndCloseAll) {
  EXPECT_EQ(call("rdp_hoist_close_all"), "ok 0");
  windows_.add("main");
  windows_.add("Hoist-upper");
  windows_.add("hoistx");
  windows_.add("hoist");
  for (auto id : {"a", "b", "c"}) ASSERT_EQ(create(id), "ok null");

  EXPECT_EQ(call("rdp_hoist_destroy_window", R"({"hoistId":"never-made"})"), "ok null");
  EXPECT_EQ(call("rdp_hoist_destroy_window", R"({"hoistId":"a b"})"),
            session_error("invalid hoist_id: len=3"));
  EXPECT_EQ(call("rdp_hoist_destroy_window", R"({"hoistId":"c"})"), "ok null");
  EXPECT_FALSE(windows_.exists("hoist-c"));
  ASSERT_EQ(create("c"), "ok null"); // the same id can be used again once closed

  test::CapturingSink sink;
  windows_.fail_close["hoist-b"] = Error{ErrorCode::kInternal, "busy"};
  EXPECT_EQ(call("rdp_hoist_close_all"), "ok 2");
  EXPECT_EQ(windows_.labels(),
            (std::vector<std::string>{"Hoist-upper", "hoist", "hoist-b", "hoistx", "main"}));
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "loamstead_app_lib::rdp::commands");
  EXPECT_EQ(events[0].level, log::Level::kWarn);
  EXPECT_EQ(events[0].field("message"), "rdp_hoist_close_all: failed to close hoist-b: busy");

  EXPECT_EQ(call("rdp_hoist_destroy_window", R"({"hoistId":"b"})"),
            session_error("close hoist window: busy"));
}

TEST_F(Hoist, AtMostSixteenAreOpenAtOnceEvenWhenAskedForSideBySide) {
  ASSERT_EQ(kMaxHoistWindows, 16u);
  windows_.add("main");
  windows_.add("hoistless");
  windows_.create_delay = std::chrono::milliseconds(20);
  // Forty calls at once, as a page's burst of promises arrives on the worker threads.
  std::vector<std::string> answers(40);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = create("w" + std::to_string(i)); });
  }
  for (auto& t : callers) t.join();
  const std::string refused = session_error("too many hoist windows: 16 are open, the limit is 16");
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok null"), 16);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), refused), 24);
  auto labels = windows_.labels();
  EXPECT_EQ(std::count_if(labels.begin(), labels.end(),
                          [](const std::string& l) { return l.starts_with("hoist-"); }),
            16);

  // At the limit an open window is still "created" (left as it is); a closed one makes room.
  windows_.create_delay = std::chrono::milliseconds(0);
  std::string open_id;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] == "ok null") open_id = "w" + std::to_string(i);
  }
  ASSERT_FALSE(open_id.empty());
  EXPECT_EQ(create(open_id), "ok null");
  EXPECT_EQ(create("late"), refused);
  EXPECT_EQ(call("rdp_hoist_destroy_window", R"({"hoistId":")" + open_id + R"("})"), "ok null");
  EXPECT_EQ(create("late"), "ok null");
  EXPECT_EQ(create("later"), refused);
  // The limit counts hoist windows only, by their label prefix.
  EXPECT_TRUE(windows_.exists("main"));
}

TEST(HoistWithoutWindows, HeadlessHostHasNoWindows) {
  test::CommandHarness h;
  EXPECT_EQ(h.call("rdp_hoist_close_all").dump(), "ok 0");
  EXPECT_EQ(h.call("rdp_hoist_destroy_window", R"({"hoistId":"a"})").dump(), "ok null");
  EXPECT_EQ(h.call("rdp_hoist_resize", R"({"hoistId":"a","w":1,"h":1})").dump(),
            session_error("no hoist window with id a"));
  EXPECT_EQ(h.call("rdp_hoist_create_window",
                   R"({"sessionId":"s","hoistId":"a","initialW":1,"initialH":1,"title":""})")
                .dump(),
            session_error("create hoist window: no windows in this process"));
}

} // namespace
} // namespace lm::rdp
