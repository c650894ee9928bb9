// The program as one instance in a private session, under Xvfb: a second launch and an opened
// link reaching the running page, the opener and the admission of plugin calls through the
// real shell, and the window state kept across a restart. Without a session bus the instance
// socket stands in: a bad client of our own user cannot freeze the window, and a launch facing
// another user's instance fails loudly instead of handing that user its arguments.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "lm-core/deploy_settings.h"
#include "src/window_state/window_state.h"
#include "tests/shell/foreign_primary.h"
#include "tests/shell/gui_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/session_sandbox.h"

namespace lm {
namespace {

using test::Child;

// Collects what is written to std::cerr while it lives.
class CerrCapture {
public:
  CerrCapture() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return text_.str(); }

private:
  std::stringstream text_;
  std::streambuf* old_;
};

// `env` with the variables of `replace` ("NAME=value") taking the place of their namesakes.
std::vector<std::string> with_env(std::vector<std::string> env,
                                  const std::vector<std::string>& replace) {
  for (const std::string& r : replace) {
    const std::string name = r.substr(0, r.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(r);
  }
  return env;
}

class RunningInstance : public test::GuiShell {
protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.ready()) << "dbus-daemon did not start";
    // Before anything reads them: this process is the session's running program.
    sandbox_.apply_to_this_process();
    const std::filesystem::path bin = sandbox_.root() / "bin";
    std::filesystem::create_directories(bin);
    opened_ = sandbox_.root() / "opened.txt";
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_.string() << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  }
  void TearDown() override {
    shell_.reset();
    application_.reset();
  }

  void start_as_the_program() {
    start([](platform::AppContext& c) { c.config.identifier = "org.loamstead.app"; });
  }

  // The child's exit status; the event loop runs meanwhile (the running instance answers there).
  std::optional<int> wait_child(Child& child, int timeout_ms = 20000) {
    std::optional<int> status;
    shell_->run_until([&] { return (status = child.poll()).has_value(); }, timeout_ms);
    return status;
  }

  // The page's value of `expression` once it differs from `initial` (or the last seen value).
  std::string page_value(std::string_view expression, std::string_view initial,
                         int timeout_ms = 5000) {
    std::string seen;
    shell_->run_until(
        [&] {
          auto r = js("main", "return " + std::string(expression) + ";");
          seen = r ? *r : "";
          return !seen.empty() && seen != initial;
        },
        timeout_ms);
    return seen;
  }

  // What the system handler was given, sorted (handlers start on worker threads).
  std::set<std::string> opened() {
    std::ifstream in(opened_);
    std::set<std::string> out;
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  }

  test::SessionSandbox sandbox_;
  std::filesystem::path opened_;
};

TEST_F(RunningInstance, ASecondLaunchHandsItsRouteLinkToTheRunningPageAndEnds) {
  start_as_the_program();
  ASSERT_TRUE(js("main", "window.__got = []; window.__LM_IPC__.listen('deep-link-received', e => "
                         "window.__got.push(e.payload)); return true;"));
  {
    Child quiet({LM_LOAMSTEAD_EXE, "loamstead://navx", "not-a-link"}, sandbox_.env());
    auto status = wait_child(quiet);
    ASSERT_TRUE(status.has_value()) << "a launch without route links still ends";
    EXPECT_EQ(*status, 0);
  }
  {
    // An unknown option without a link is refused by the launch itself: nothing reaches the
    // running instance.
    Child refused({LM_LOAMSTEAD_EXE, "--flag", "loamstead://navx"}, sandbox_.env());
    auto status = wait_child(refused);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 2);
  }
  Child second({LM_LOAMSTEAD_EXE, "loamstead://nav/settings"}, sandbox_.env());
  auto status = wait_child(second);
  ASSERT_TRUE(status.has_value()) << "the second launch did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(page_value("window.__got", "[]"), R"([["loamstead://nav/settings"]])")
      << "only the route link arrives, once";
  EXPECT_EQ(page_value("document.getElementById('deep-links').textContent", ""),
            "\"received: loamstead://nav/settings\"");
  EXPECT_EQ(page_value("typeof window.__LM_DEEP_LINK__", ""), "\"undefined\"")
      << "a second launch runs no script";
  EXPECT_EQ(shell_->windows().labels(), std::vector<std::string>{"main"});
}

// A second launch's command line, its standard output and error apart.
struct Launch {
  std::optional<int> status;
  std::vector<std::string> out;
  std::string err;
};

// With a route link on it, an option the program does not know is skipped with one line on
// standard error and the link is handed over; --help and --version answer as always and hand
// nothing over, and so does an unknown option without a link (status 2).
TEST_F(RunningInstance, ASecondLaunchSkipsAnUnknownOptionBesideItsLinkAndHandsTheLinkOver) {
  start_as_the_program();
  ASSERT_TRUE(js("main", "window.__got = []; window.__LM_IPC__.listen('deep-link-received', e => "
                         "window.__got.push(e.payload)); return true;"));
  const std::filesystem::path err_file = sandbox_.root() / "second-launch-stderr.txt";
  auto launch = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$LM_ERR_FILE\"",
                                     LM_LOAMSTEAD_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = sandbox_.env();
    env.push_back("LM_ERR_FILE=" + err_file.string());
    Child child(argv, env);
    Launch out;
    out.status = wait_child(child);
    out.out = child.lines();
    std::ifstream in(err_file);
    out.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;        // standard error, exactly
    std::string out_starts; // the first line of standard output begins so; empty: no output
  };
  const std::string usage = "Try 'loamstead --help' for more information.\n";
  const Case kKept[] = {
      {{"--help", "loamstead://nav/help"}, 0, "", "Usage: loamstead [OPTION]"},
      {{"--flag", "--version", "loamstead://nav/version"}, 0, "", "loamstead 1.0.0"},
      {{"--flag"}, 2, "loamstead: unrecognized option '--flag'\n" + usage, ""},
      {{"-x", "loamstead://navx", "loamstead://"},
       2,
       "loamstead: invalid option -- 'x'\n" + usage,
       ""},
  };
  for (const Case& c : kKept) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Launch r = launch(c.args);
    ASSERT_TRUE(r.status.has_value()) << "the launch ended";
    EXPECT_EQ(*r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (!c.out_starts.empty()) {
      ASSERT_FALSE(r.out.empty());
      EXPECT_TRUE(r.out.front().starts_with(c.out_starts)) << r.out.front();
    } else {
      EXPECT_EQ(r.out, std::vector<std::string>{});
    }
  }
  Launch one = launch({"--flag", "loamstead://open/x"});
  ASSERT_TRUE(one.status.has_value());
  EXPECT_EQ(*one.status, 0);
  EXPECT_EQ(one.err, "loamstead: ignoring unrecognized option '--flag'\n");
  EXPECT_EQ(page_value("window.__got", "[]"), R"([["loamstead://open/x"]])")
      << "only the forwarded launch's link arrived";
  Launch two = launch({"-z", "loamstead://nav/a", "--token=s3cret", "not-a-link"});
  ASSERT_TRUE(two.status.has_value());
  EXPECT_EQ(*two.status, 0);
  EXPECT_EQ(two.err, "loamstead: ignoring invalid option -- 'z'\n"
                     "loamstead: ignoring unrecognized option '--token'\n")
      << "one line for each, the option's value left out";
  EXPECT_EQ(page_value("window.__got", R"([["loamstead://open/x"]])"),
            R"([["loamstead://open/x"],["loamstead://nav/a"]])");
  EXPECT_EQ(shell_->windows().labels(), std::vector<std::string>{"main"});
}

// A display reached through its abstract socket only, where the web content sandbox cannot start
// (Program.WithoutTheDisplaysSocketFileThePageShowsThatTheSandboxIsOff): a second launch there
// that hands its link to the running instance never configures the sandbox (its trial ends with
// the launch), so it says nothing of it.
TEST_F(RunningInstance, ASecondLaunchThatHandsOverItsLinkSaysNothingOfTheWebSandbox) {
  std::unique_ptr<Child> xvfb;
  const std::string number = test::start_abstract_only_xvfb(xvfb, 600, "1024x768x24");
  ASSERT_FALSE(number.empty()) << "Xvfb did not start on a free display";
  ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + number));

  start_as_the_program();
  ASSERT_TRUE(js("main", "window.__got = []; window.__LM_IPC__.listen('deep-link-received', e => "
                         "window.__got.push(e.payload)); return true;"));
  const std::filesystem::path errors = sandbox_.root() / "forwarding-stderr.txt";
  Child second({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", LM_LOAMSTEAD_EXE,
                "loamstead://open/sandbox", errors.string()},
               with_env(sandbox_.env(), {"DISPLAY=:" + number}));
  auto status = wait_child(second);
  ASSERT_TRUE(status.has_value()) << "the second launch did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(page_value("window.__got", "[]"), R"([["loamstead://open/sandbox"]])");
  std::ifstream in(errors);
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err.find("sandbox"), std::string::npos) << err;
}

TEST_F(RunningInstance, WithoutABusAStalledClientFreezesNothingAndASecondLaunchStillArrives) {
  // No session bus anywhere this process or its children look: the instance socket is the road.
  const std::filesystem::path run = sandbox_.root() / "run-nobus";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::vector<std::string> env =
      with_env(sandbox_.env(), {"XDG_RUNTIME_DIR=" + run.string(), "DBUS_SESSION_BUS_ADDRESS="});
  start_as_the_program();
  ASSERT_TRUE(std::filesystem::is_socket(run / "org.loamstead.app.instance"));
  ASSERT_TRUE(js("main", "window.__got = []; window.__LM_IPC__.listen('deep-link-received', e => "
                         "window.__got.push(e.payload)); return true;"));

  auto connect_raw = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (run / "org.loamstead.app.instance").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  int silent = connect_raw();
  int drip_fd = connect_raw();
  ASSERT_GE(silent, 0);
  ASSERT_GE(drip_fd, 0);
  std::atomic<bool> stop{false};
  auto drip = std::async(std::launch::async, [&] {
    for (int i = 0; i < 150 && !stop; ++i) { // up to 15 s, a byte every 100 ms
      if (::send(drip_fd, "{", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(drip_fd);
  });
  // The page answers while both are connected.
  auto answer = js("main", "return 6 * 7;");
  EXPECT_TRUE(answer && *answer == "42") << (answer ? *answer : answer.error().message);

  Child second({LM_LOAMSTEAD_EXE, "loamstead://nav/settings"}, env);
  auto status = wait_child(second);
  stop = true;
  drip.get();
  ::close(silent);
  ASSERT_TRUE(status.has_value()) << "the second launch did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(page_value("window.__got", "[]"), R"([["loamstead://nav/settings"]])");
  EXPECT_EQ(shell_->windows().labels(), std::vector<std::string>{"main"});
}

TEST_F(RunningInstance, AnOpenedLinkRunsThePageScriptAndBecomesTheCurrentLink) {
  start_as_the_program();
  EXPECT_EQ(invoke("main", "plugin:deep-link|get_current", "{}"), "ok null")
      << "started without a link";
  CerrCapture err;
  Child open({"gapplication", "launch", "org.loamstead.app", "loamstead://nav/settings?tab=2"},
             sandbox_.env());
  auto status = wait_child(open);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(page_value("window.__LM_DEEP_LINK__ || null", "null"),
            R"(["loamstead://nav/settings?tab=2"])");
  EXPECT_EQ(err.text(), "[lm-deep-link] on_open_url fired with 1 forwardable URL(s)\n"
                        "[lm-deep-link]   route = loamstead://nav\n");
  EXPECT_EQ(invoke("main", "plugin:deep-link|get_current", "{}"),
            R"(ok ["loamstead://nav/settings?tab=2"])");
}

TEST_F(RunningInstance, PluginCallsAreAdmittedByTheCapabilityAndTheOpenerKeepsToItsScope) {
  start();
  const std::string web = std::string(core::settings::kWebHostProd);
  const std::string data =
      (sandbox_.data_home() / ("org.loamstead.test.shell" + std::to_string(getpid()))).string();
  const std::string docs = (sandbox_.root() / "home/Documents/plan.txt").string();
  std::filesystem::create_directories(data);
  struct Case {
    std::string name, window, cmd, args, want;
  };
  const std::vector<Case> kCases = {
      {"opener_in_scope", "main", "plugin:opener|open_url",
       R"({"url":"https://)" + web + R"(/settings"})", "ok null"},
      {"opener_plain_http", "main", "plugin:opener|open_url",
       R"({"url":"http://)" + web + R"(/settings"})",
       R"(err "Not allowed to open url http://)" + web + R"(/settings")"},
      {"opener_tel", "main", "plugin:opener|open_url", R"({"url":"tel:+15550100"})",
       R"(err "Not allowed to open url tel:+15550100")"},
      {"open_path", "main", "plugin:opener|open_path", R"({"path":"/etc"})",
       R"(err "Command plugin:opener|open_path not allowed by ACL")"},
      {"set_title", "main", "plugin:window|set_title", R"({"value":"x"})",
       R"(err "Command plugin:window|set_title not allowed by ACL")"},
      {"devtools", "main", "plugin:webview|internal_toggle_devtools", "{}",
       R"(err "Command plugin:webview|internal_toggle_devtools not allowed by ACL")"},
      {"granted_but_not_offered", "main", "plugin:window|title", "{}",
       R"(err "plugin:window|title is not offered on this platform")"},
      {"app_name", "main", "plugin:app|name", "{}", R"(ok "Loamstead")"},
      {"app_version", "main", "plugin:app|version", "{}", R"(ok "1.0.0")"},
      {"state_file", "main", "plugin:window-state|filename", "{}", R"(ok ".window-state.json")"},
      {"fs_write_app_data", "main", "plugin:fs|write_text_file",
       R"({"path":")" + data + R"(/notes.txt","data":"kept"})", "ok null"},
      {"fs_read_app_data", "main", "plugin:fs|read_text_file",
       R"({"path":")" + data + R"(/notes.txt"})", R"(ok "kept")"},
      {"fs_documents", "main", "plugin:fs|read_text_file", R"({"path":")" + docs + R"("})",
       R"(err "forbidden path: )" + docs + R"(")"},
      {"hoist_window_plugin_call", "hoist-s1", "plugin:app|name", "{}",
       R"(err "Command plugin:app|name not allowed by ACL")"},
  };
  ASSERT_TRUE(shell_->windows().create(
      {"hoist-s1", "rdp/hoist.html?session=s1&hoist=s1", "Remote", 400, 300}));
  ASSERT_TRUE(wait_ready("hoist-s1"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoke(c.window, c.cmd, c.args), c.want);
  }
  EXPECT_EQ(invoke("hoist-s1", "get_env_config", "{}").substr(0, 3), "ok ")
      << "own commands still reach it";

  // The event plugin: a listener names a page callback; emit reaches it, unlisten ends it.
  ASSERT_TRUE(js("main", "window.__events = []; window._7 = e => window.__events.push([e.event, "
                         "e.payload]); return true;"));
  std::string id = invoke("main", "plugin:event|listen", R"({"event":"ping","handler":7})");
  ASSERT_EQ(id.substr(0, 3), "ok ") << id;
  EXPECT_EQ(invoke("main", "plugin:event|emit", R"({"event":"ping","payload":{"n":1}})"),
            "ok null");
  EXPECT_EQ(page_value("window.__events", "[]"), R"([["ping",{"n":1}]])");
  EXPECT_EQ(
      invoke("main", "plugin:event|unlisten", R"({"event":"ping","eventId":)" + id.substr(3) + "}"),
      "ok null");
  EXPECT_EQ(invoke("main", "plugin:event|emit", R"({"event":"ping bad"})"),
            R"(err "invalid event name: ping bad")");

  // Clicks: a link for a new tab and a ctrl-clicked link go to the system; a plain one does not.
  ASSERT_TRUE(js(
      "main",
      R"(
    function link(href, target) {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      a.textContent = href;
      document.body.append(a);
      return a;
    }
    link('https://)" +
          web + R"(/new-tab', '_blank').click();
    link('https://)" +
          web + R"(/ctrl').dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: true}));
    link('https://)" +
          web +
          R"(/alt', '_blank').dispatchEvent(new MouseEvent('click', {bubbles: true, altKey: true}));
    return true;)"));
  const std::set<std::string> want = {"https://" + web + "/settings", "https://" + web + "/new-tab",
                                      "https://" + web + "/ctrl"};
  shell_->run_until([&] { return opened() == want; }, 5000);
  EXPECT_EQ(opened(), want);
}

// A shared runtime folder with another user's instance in it: the program's second launch sends
// it nothing, says why on standard error and does not end as if it had handed the link over.
TEST(ForeignInstance, ASecondLaunchRefusesAnotherUsersInstanceInASharedFolder) {
  test::ThrowAwayUser other;
  if (!other.ready()) GTEST_SKIP() << "another local user is needed: " << other.why_not();
  test::SessionSandbox sandbox;
  test::TempDir shared_dir; // beside the sandbox, which the other user cannot enter
  const std::filesystem::path shared = shared_dir.path();
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  test::ForeignPrimary fake(other, shared.string(), "org.loamstead.app", true);
  ASSERT_TRUE(fake.listening());
  const std::vector<std::string> env =
      with_env(sandbox.env(), {"XDG_RUNTIME_DIR=" + shared.string(), "DBUS_SESSION_BUS_ADDRESS="});
  Child second({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", LM_LOAMSTEAD_EXE,
                "loamstead://auth-callback?code=secret&state=s1"},
               env);
  auto status = second.wait(std::chrono::seconds(40));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, app::kFatalExitStatus);
  const std::string want = "error while running Loamstead: plugin single-instance: single "
                           "instance: the runtime folder " +
                           shared.string() + " is not private to this user (owner uid " +
                           std::to_string(::geteuid()) +
                           ", mode 1777; it must be ours with mode 0700)";
  const std::vector<std::string> lines = second.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
      << testing::PrintToString(lines);
  std::optional<int> received = fake.received();
  ASSERT_TRUE(received.has_value());
  EXPECT_LE(*received, 0) << "the other user's instance was sent " << *received << " bytes";
}

TEST(ProgramRestart, TheWindowStateFileRoundTripsSizeAndPositionAcrossARestart) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "GUI tests run under scripts/with-test-services.sh";
  test::SessionSandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  const std::filesystem::path dir = sandbox.config_home() / "org.loamstead.app";
  const std::filesystem::path png = sandbox.root() / "shot.png";
  auto run_once = [&] {
    std::vector<std::string> env = sandbox.env();
    env.push_back("LOAMSTEAD_SCREENSHOT=" + png.string());
    Child program({LM_LOAMSTEAD_EXE}, env);
    auto status = program.wait(std::chrono::seconds(40));
    ASSERT_TRUE(status.has_value()) << "the program did not close after its screenshot";
    EXPECT_EQ(*status, 0);
  };
  auto png_size = [&] {
    std::ifstream in(png, std::ios::binary);
    std::string head(24, '\0');
    in.read(head.data(), 24);
    auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(head[at])) << 24) |
             (std::uint32_t(std::uint8_t(head[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(head[at + 2])) << 8) |
             std::uint32_t(std::uint8_t(head[at + 3]));
    };
    return std::make_pair(be32(16), be32(20));
  };

  run_once();
  auto first = app::load_window_states(dir);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->count("main"), 1u) << "closing saved the window";
  EXPECT_EQ(first->at("main").width, 1280u);
  EXPECT_EQ(first->at("main").height, 800u);

  app::WindowState moved = first->at("main");
  moved.width = 900, moved.height = 600, moved.x = 40, moved.y = 50, moved.prev_x = 40,
  moved.prev_y = 50;
  ASSERT_TRUE(app::save_window_states(dir, {{"main", moved}}));
  run_once();
  EXPECT_EQ(png_size(), std::make_pair(900u, 600u)) << "the window opened at its saved size";
  auto second = app::load_window_states(dir);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->count("main"), 1u);
  EXPECT_EQ(second->at("main").width, 900u);
  EXPECT_EQ(second->at("main").height, 600u);
  EXPECT_EQ(second->at("main").x, 40) << "and at its saved place, not centred";
  EXPECT_EQ(second->at("main").y, 50);
  // The windows are named after the application id; the page's stored data did not move with
  // that name (it stays where earlier versions of the program kept it).
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_home() / "org.loamstead.app/storage"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "home/.cache/org.loamstead.app"));
}

} // namespace
} // namespace lm
