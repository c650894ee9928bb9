// The program's window as real desktops see it, each test on a display of its own: under Xvfb
// with openbox (a real window manager that maximises, clamps, decorates and keeps focus rules)
// and under weston's headless Wayland backend. What the window manager does to the window is
// read back from the X server and from the window-state file the program writes.
#include <signal.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/window_state/window_state.h"
#include "tests/shell/desktop_session.h"
#include "tests/support/child_process.h"
#include "tests/support/session_sandbox.h"

namespace lm {
namespace {

using test::Child;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppId = "org.loamstead.app";

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Desktop : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(sandbox_.ready()) << "dbus-daemon did not start"; }

  std::filesystem::path state_dir() const { return sandbox_.config_home() / kAppId; }
  void plant(const app::WindowState& state) {
    ASSERT_TRUE(app::save_window_states(state_dir(), {{"main", state}}));
  }
  std::optional<app::WindowState> saved() {
    auto states = app::load_window_states(state_dir());
    if (!states || states->count("main") == 0) return std::nullopt;
    return states->at("main");
  }
  // The saved state once `want` holds of it, within `ms`; the last one seen otherwise.
  std::optional<app::WindowState>
  saved_when(const std::function<bool(const app::WindowState&)>& want, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::optional<app::WindowState> seen;
    do {
      seen = saved();
      if (seen && want(*seen)) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return seen;
  }

  test::SessionSandbox sandbox_;
};

bool is_maximized(test::XProbe& x, unsigned long w) {
  int n = 0;
  for (const std::string& a : x.atoms(w, "_NET_WM_STATE")) {
    if (a == "_NET_WM_STATE_MAXIMIZED_VERT" || a == "_NET_WM_STATE_MAXIMIZED_HORZ") ++n;
  }
  return n == 2;
}

// A resize or un-maximise reaches the file within 2 s, with no later event to push it out; after
// a crash the next start shows the last state, not the maximised size taken for a normal one.
TEST_F(Desktop, OpenboxStateFileFollowsWithinTwoSecondsAndAKillLosesNothing) {
  test::XDesktop desk(test::XDesktop::Manager::kOpenbox, sandbox_.root() / "desk");
  ASSERT_TRUE(desk.ready()) << desk.why_not();
  plant({1000, 700, 100, 80, 100, 80, false, true, true, false});
  const auto env = joined(sandbox_.env(), desk.env());
  test::XProbe x(desk.display());
  ASSERT_TRUE(x.ok());
  {
    Child program({LM_LOAMSTEAD_EXE}, env);
    unsigned long w = x.wait_window(program.pid(), 30000);
    ASSERT_NE(w, 0u) << "no window";
    EXPECT_EQ(x.text(w, "WM_CLASS"), std::string(kAppId) + "," + kAppId)
        << "the window's class is the application id of the desktop entry";
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // placed and settled

    x.set_maximized(w, true);
    auto s = saved_when([](const auto& v) { return v.maximized; }, 2000);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->maximized) << "the maximise is in the file within 2 s";
    EXPECT_EQ(std::make_pair(s->width, s->height), std::make_pair(1000u, 700u))
        << "the normal size is kept while maximised";

    x.set_maximized(w, false);
    s = saved_when([](const auto& v) { return !v.maximized; }, 2000);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->maximized) << "the un-maximise is in the file within 2 s";
    EXPECT_EQ(std::make_pair(s->width, s->height), std::make_pair(1000u, 700u));

    x.resize(w, 900, 600);
    s = saved_when([](const auto& v) { return v.width == 900 && v.height == 600; }, 2000);
    ASSERT_TRUE(s);
    EXPECT_EQ(std::make_pair(s->width, s->height), std::make_pair(900u, 600u))
        << "the resize is in the file within 2 s";

    program.signal(SIGKILL);
    ASSERT_TRUE(program.wait(std::chrono::seconds(10)).has_value());
  }
  Child again({LM_LOAMSTEAD_EXE}, env);
  unsigned long w = x.wait_window(again.pid(), 30000);
  ASSERT_NE(w, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  test::XProbe::Frame f = x.frame(w);
  EXPECT_EQ(std::make_pair(f.width, f.height), std::make_pair(900u, 600u))
      << "the start after the kill shows the last state";
  EXPECT_FALSE(is_maximized(x, w));
}

// Saved at scale 1, started at GDK_SCALE=2 on the same 1920 x 1080 monitor (960 x 540 logical):
// the window fits the monitor, and closing it leaves the saved normal geometry as it was.
TEST_F(Desktop, OpenboxAStateSavedAtScaleOneFitsAtScaleTwoAndStaysSaved) {
  test::XDesktop desk(test::XDesktop::Manager::kOpenbox, sandbox_.root() / "desk");
  ASSERT_TRUE(desk.ready()) << desk.why_not();
  const app::WindowState planted{1000, 700, 460, 190, 460, 190, false, true, true, false};
  plant(planted);
  test::XProbe x(desk.display());
  Child program({LM_LOAMSTEAD_EXE}, joined(joined(sandbox_.env(), desk.env()), {"GDK_SCALE=2"}));
  unsigned long w = x.wait_window(program.pid(), 30000);
  ASSERT_NE(w, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  test::XProbe::Frame f = x.frame(w);
  EXPECT_GE(f.x, 0);
  EXPECT_GE(f.y, 0);
  EXPECT_LE(f.x + static_cast<int>(f.width), 1920);
  EXPECT_LE(f.y + static_cast<int>(f.height), 1080);
  EXPECT_FALSE(is_maximized(x, w)) << "fitted, not maximised";
  auto extents = x.cardinals(w, "_NET_FRAME_EXTENTS");
  ASSERT_EQ(extents.size(), 4u);
  EXPECT_GE(f.y - extents[2], 0) << "the title bar is on the monitor";

  x.close(w);
  auto status = program.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the close did not end the program";
  EXPECT_EQ(*status, 0);
  auto s = saved();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, planted) << "the fitted geometry did not replace the saved one";
}

// A page can write the state file (it is in the configuration folder the page may reach): a 1 x 1
// undecorated window there still opens as a usable, decorated window on the monitor.
TEST_F(Desktop, OpenboxAPlantedTinyUndecoratedStateStillOpensAUsableWindow) {
  test::XDesktop desk(test::XDesktop::Manager::kOpenbox, sandbox_.root() / "desk");
  ASSERT_TRUE(desk.ready()) << desk.why_not();
  plant({1, 1, -5000, 30, -5000, 30, false, false, false, false});
  test::XProbe x(desk.display());
  Child program({LM_LOAMSTEAD_EXE}, joined(sandbox_.env(), desk.env()));
  unsigned long w = x.wait_window(program.pid(), 30000);
  ASSERT_NE(w, 0u) << "the main window is shown";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  test::XProbe::Frame f = x.frame(w);
  EXPECT_GE(f.width, app::kMinRestoredWidth);
  EXPECT_GE(f.height, app::kMinRestoredHeight);
  EXPECT_GE(f.x, 0);
  EXPECT_LE(f.x + static_cast<int>(f.width), 1920);
  auto extents = x.cardinals(w, "_NET_FRAME_EXTENTS");
  ASSERT_EQ(extents.size(), 4u);
  EXPECT_GT(extents[2], 0) << "openbox gave it a title bar";
  auto motif = x.cardinals(w, "_MOTIF_WM_HINTS");
  EXPECT_TRUE(motif.size() < 3 || (motif[0] & 2) == 0 || motif[2] != 0)
      << "the window does not ask to go without decorations";
  std::vector<long> icon = x.cardinals(w, "_NET_WM_ICON");
  std::set<long> sizes;
  for (std::size_t i = 0; i + 1 < icon.size();) {
    sizes.insert(icon[i]);
    i += 2 + static_cast<std::size_t>(icon[i] * icon[i + 1]);
  }
  EXPECT_TRUE(sizes.count(16) && sizes.count(32) && sizes.count(48) && sizes.count(128))
      << "the window icon comes at several sizes; has " << sizes.size();
}

// A second launch started by a launcher with a startup id hands it to the running instance,
// whose focus request then carries the launch's time: the window gets the startup id and the
// user time, the window manager moves the focus to it and logs no request without a timestamp.
// Over the session bus and, without one, over the instance socket.
class SecondLaunch : public Desktop, public testing::WithParamInterface<bool> {};

TEST_P(SecondLaunch, HandsItsStartupIdToTheRunningWindow) {
  const bool bus = GetParam();
  test::XDesktop desk(test::XDesktop::Manager::kOpenbox, sandbox_.root() / "desk");
  ASSERT_TRUE(desk.ready()) << desk.why_not();
  std::vector<std::string> env = joined(sandbox_.env(), desk.env());
  if (!bus) env.push_back("DBUS_SESSION_BUS_ADDRESS=");
  test::XProbe x(desk.display());
  Child program({LM_LOAMSTEAD_EXE}, env);
  unsigned long w = x.wait_window(program.pid(), 30000);
  ASSERT_NE(w, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the page is up
  // Another window takes the focus, as the user's other work would.
  unsigned long other = x.map_own_window();
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (x.active_window() != other && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(x.active_window(), other) << "openbox focused the new window";

  const std::uint32_t time = x.server_time();
  ASSERT_NE(time, 0u);
  const std::string id =
      "lm-test-launcher-" + std::to_string(::getpid()) + "_TIME" + std::to_string(time);
  Child second({LM_LOAMSTEAD_EXE, "loamstead://nav/settings"},
               joined(env, {"DESKTOP_STARTUP_ID=" + id}));
  auto status = second.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  deadline = Clock::now() + std::chrono::seconds(3);
  while (x.text(w, "_NET_STARTUP_ID") != id && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(x.text(w, "_NET_STARTUP_ID"), id) << "the startup id reached the window";
  // The user time is on the window or on the window it names for it.
  auto user_time = x.cardinals(w, "_NET_WM_USER_TIME");
  auto user_time_window = x.cardinals(w, "_NET_WM_USER_TIME_WINDOW");
  if (user_time.empty() && !user_time_window.empty())
    user_time = x.cardinals(static_cast<unsigned long>(user_time_window[0]), "_NET_WM_USER_TIME");
  ASSERT_FALSE(user_time.empty());
  EXPECT_EQ(static_cast<std::uint32_t>(user_time[0]), time)
      << "the launch's time became the window's user time";
  deadline = Clock::now() + std::chrono::seconds(3);
  while (x.active_window() != w && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(x.active_window(), w) << "the window manager gave the window the focus";
  EXPECT_EQ(desk.manager_log().find("missing a timestamp"), std::string::npos)
      << desk.manager_log();
}

INSTANTIATE_TEST_SUITE_P(Roads, SecondLaunch, testing::Values(true, false),
                         [](const auto& road) { return road.param ? "Bus" : "Socket"; });

// Wayland tells no client where its window is: a close there keeps the place saved under X11,
// and the window carries the application id as its app_id.
TEST_F(Desktop, WestonACloseUnderWaylandKeepsTheX11SavedPlace) {
  test::WaylandDesktop desk(sandbox_.root() / "run", sandbox_.root() / "desk");
  ASSERT_TRUE(desk.ready()) << desk.why_not();
  const app::WindowState planted{1000, 700, 40, 50, 40, 50, false, true, true, false};
  plant(planted);
  std::vector<std::string> env = joined(sandbox_.env(), desk.env());
  env.push_back("LOAMSTEAD_SCREENSHOT=" + (sandbox_.root() / "shot.png").string());
  env.push_back("WAYLAND_DEBUG=client");
  // The protocol log goes to standard error; the web process's is not wanted.
  Child program({"/bin/sh", "-c", "exec \"$0\" 2>&1", LM_LOAMSTEAD_EXE}, env);
  auto status = program.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the program did not close after its screenshot";
  EXPECT_EQ(*status, 0);
  auto s = saved();
  ASSERT_TRUE(s);
  EXPECT_EQ(std::make_pair(s->x, s->y), std::make_pair(40, 50)) << "no made-up place was saved";
  EXPECT_EQ(std::make_pair(s->prev_x, s->prev_y), std::make_pair(40, 50));
  EXPECT_EQ(std::make_pair(s->width, s->height), std::make_pair(1000u, 700u));
  bool app_id = false;
  for (const std::string& line : program.lines()) {
    if (line.find("xdg_toplevel@") != std::string::npos &&
        line.find(".set_app_id(\"org.loamstead.app\")") != std::string::npos) {
      app_id = true;
    }
  }
  EXPECT_TRUE(app_id) << "the window's app_id is the application id";
}

// Under Wayland the running instance activates its window with the later launch's activation
// token (xdg-activation, which mutter offers), not with one it makes for itself: read back from
// the running instance's own protocol log.
TEST_F(Desktop, MutterWaylandASecondLaunchHandsItsActivationTokenToTheRunningWindow) {
  test::WaylandDesktop desk(sandbox_.root() / "run", sandbox_.root() / "desk",
                            test::WaylandDesktop::Compositor::kMutter, 1, sandbox_.env());
  ASSERT_TRUE(desk.ready()) << desk.why_not();
  std::vector<std::string> env = joined(sandbox_.env(), desk.env());
  Child program({"/bin/sh", "-c", "exec \"$0\" 2>&1", LM_LOAMSTEAD_EXE},
                joined(env, {"WAYLAND_DEBUG=client"}));
  auto has = [&](std::string_view text) {
    for (const std::string& line : program.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!has(".set_app_id(\"org.loamstead.app\")") && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(has(".set_app_id(\"org.loamstead.app\")")) << "the window's app_id";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the page is up
  const std::string token = "lm-test-token-" + std::to_string(::getpid());
  Child second({LM_LOAMSTEAD_EXE, "loamstead://nav/settings"},
               joined(env, {"XDG_ACTIVATION_TOKEN=" + token}));
  auto status = second.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string want = ".activate(\"" + token + "\", wl_surface@";
  deadline = Clock::now() + std::chrono::seconds(5);
  while (!has(want) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(has(want)) << "the focus request carries the launch's token";
  EXPECT_FALSE(has("get_activation_token(")) << "and the program asks for no token of its own";
}

} // namespace
} // namespace lm
