#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "src/agent_relay/relay_state.h"
#include "src/app/run.h"
#include "src/commands/dispatcher.h"
#include "src/commands/managed_states.h"
#include "src/fs/paired_root.h"
#include "src/rdp/session_registry.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace lm::app {
namespace {

using platform::WindowEventKind;

struct Rig {
  test::FakeShell shell;
  platform::Platform services;
  Application application{services, "production"};
  Rig(std::initializer_list<const char*> open) {
    for (const char* label : open) shell.host.open.insert(label);
    services.windows = &shell.host;
    services.events = &shell.host;
  }
};

TEST(SetupApp, RegistersTheThreeStatesAndInstallsTheCloseHandlerOnMain) {
  Rig rig({"main"});
  ASSERT_TRUE(setup_app(rig.shell, rig.application));
  EXPECT_NE(rig.application.states().get<rdp::SessionRegistry>(), nullptr);
  EXPECT_NE(rig.application.states().get<fs::PairedRootState>(), nullptr);
  EXPECT_NE(rig.application.states().get<agent_relay::AgentRelayState>(), nullptr);
  EXPECT_EQ(rig.shell.handlers.count("main"), 1u);
}

TEST(SetupApp, WithoutMainStartUpCompletesWithStatesAndNoHandler) {
  Rig rig({"other"});
  bool links_seen = false;
  rig.application.on_open_url = [&](AppHandle&, std::vector<std::string>) { links_seen = true; };
  ASSERT_TRUE(setup_app(rig.shell, rig.application));
  EXPECT_NE(rig.application.states().get<fs::PairedRootState>(), nullptr);
  EXPECT_TRUE(rig.shell.handlers.empty());
  rig.shell.emit_native("deep-link://new-url", R"(["loamstead://nav/a"])");
  EXPECT_TRUE(links_seen) << "the deep-link subscription is made without a main window too";
}

TEST(SetupApp, OpenedLinksReachTheHandlerOnlyAsAListOfTexts) {
  struct Case {
    std::string_view name, payload;
    bool called;
    std::vector<std::string> urls;
  };
  const Case kCases[] = {
      {"two_links",
       R"(["loamstead://nav/settings?tab=2","loamstead://open/x"])",
       true,
       {"loamstead://nav/settings?tab=2", "loamstead://open/x"}},
      {"empty_list", "[]", true, {}},
      {"not_a_list", R"({"url":"loamstead://nav"})", false, {}},
      {"entry_not_text", R"(["loamstead://nav",3])", false, {}},
      {"not_json", "loamstead://nav", false, {}},
      {"entry_not_an_absolute_url", R"(["loamstead://nav/a","nav/settings"])", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig({"main"});
    std::optional<std::vector<std::string>> got;
    rig.application.on_open_url = [&](AppHandle&, std::vector<std::string> urls) {
      got = std::move(urls);
    };
    ASSERT_TRUE(setup_app(rig.shell, rig.application));
    rig.shell.emit_native("deep-link://new-url", c.payload);
    EXPECT_EQ(got.has_value(), c.called);
    if (got) {
      EXPECT_EQ(*got, c.urls);
    }
  }
}

TEST(SetupApp, AnOpenedLinkGoesThroughTheDeepLinkHandlerToEveryPage) {
  Rig rig({"main", "hoist-a"});
  ASSERT_TRUE(setup_app(rig.shell, rig.application));
  std::stringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  rig.shell.emit_native("deep-link://new-url",
                        R"(["https://example.com/","LOAMSTEAD://nav/settings?tab=2"])");
  std::cerr.rdbuf(old);
  EXPECT_EQ(err.str(), "[lm-deep-link] dropped non-route deep link (loamstead://<invalid>)\n"
                       "[lm-deep-link] on_open_url fired with 1 forwardable URL(s)\n"
                       "[lm-deep-link]   route = loamstead://nav\n");
  // The URL's serialized form: its scheme lower-cased, the rest as sent (tokens included).
  const std::string list = R"(["loamstead://nav/settings?tab=2"])";
  EXPECT_EQ(rig.shell.host.emitted,
            (std::vector<std::pair<std::string, std::string>>{{"deep-link-received", list}}));
  ASSERT_EQ(rig.shell.host.scripts.size(), 2u) << "every window gets the script";
  std::set<std::string> windows;
  for (const auto& [label, script] : rig.shell.host.scripts) {
    windows.insert(label);
    EXPECT_EQ(script.rfind("window.__LM_DEEP_LINK__ = " + list + ";", 0), 0u) << script;
  }
  EXPECT_EQ(windows, (std::set<std::string>{"main", "hoist-a"}));
}

TEST(MainWindowEvent, CloseRequestAsksExactlyTheHoistWindowsToClose) {
  Rig rig(
      {"main", "hoist-s1", "hoist-", "hoist", "Hoist-x", "HOIST-y", "hoistx", "xhoist-", "hois"});
  test::CapturingSink logs;
  ASSERT_TRUE(setup_app(rig.shell, rig.application));
  rig.shell.raise("main", WindowEventKind::kCloseRequested);
  std::set<std::string> asked(rig.shell.host.close_requests.begin(),
                              rig.shell.host.close_requests.end());
  EXPECT_EQ(asked, (std::set<std::string>{"hoist-", "hoist-s1"}));
  EXPECT_EQ(rig.shell.host.close_requests.size(), 2u)
      << "each hoist window is asked once; main is not";
  EXPECT_TRUE(logs.events().empty());
}

TEST(MainWindowEvent, OtherEventsOfMainTouchNoWindow) {
  Rig rig({"main", "hoist-a"});
  ASSERT_TRUE(setup_app(rig.shell, rig.application));
  for (auto kind : {WindowEventKind::kResized, WindowEventKind::kMoved, WindowEventKind::kFocused,
                    WindowEventKind::kUnfocused, WindowEventKind::kDestroyed}) {
    rig.shell.raise("main", kind);
  }
  EXPECT_TRUE(rig.shell.host.close_requests.empty());
}

TEST(MainWindowEvent, ClosingMainWithoutHoistWindowsAsksNothingAndLogsNothing) {
  Rig rig({"main", "settings"});
  test::CapturingSink logs;
  ASSERT_TRUE(setup_app(rig.shell, rig.application));
  rig.shell.raise("main", WindowEventKind::kCloseRequested);
  EXPECT_TRUE(rig.shell.host.close_requests.empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST(MainWindowEvent, AFailedCloseIsLoggedAndTheRemainingHoistWindowsAreStillAsked) {
  Rig rig({"main", "hoist-a", "hoist-b", "hoist-c"});
  rig.shell.host.failing = {"hoist-b"};
  test::CapturingSink logs;
  ASSERT_TRUE(setup_app(rig.shell, rig.application));
  rig.shell.raise("main", WindowEventKind::kCloseRequested);
  EXPECT_EQ(rig.shell.host.close_requests,
            (std::vector<std::string>{"hoist-a", "hoist-b", "hoist-c"}));
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "loamstead_app_lib");
  EXPECT_EQ(events[0].level, log::Level::kWarn);
  EXPECT_EQ(events[0].field("message"), "main close: failed to close hoist-b: event loop closed");
}

// ---- the command handler ----

struct ShimAnswer {
  bool handled = false;
  bool answered_before_return = false;
  std::optional<std::pair<bool, std::string>> reply;
};

ShimAnswer call_shim(AppHandle& app, std::string command, std::string args_json) {
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answered->get_future();
  platform::PageCall call;
  call.command = std::move(command);
  call.args_json = std::move(args_json);
  call.window_label = "main";
  call.reply = platform::PageReply([answered](bool ok, std::string json) {
    answered->set_value({ok, json});
  });
  ShimAnswer out;
  out.handled = dispatch_page_call(call, app);
  out.answered_before_return = call.reply.answered();
  if (!out.handled) {
    // The shell answers unknown names itself; the dispatcher's drop must not have reached the page.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    return out;
  }
  if (future.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
    out.reply = future.get();
  return out;
}

TEST(CommandHandler, RoutesKnownNamesAndLeavesUnknownOnesUnansweredForTheShell) {
  platform::Platform services;
  Application application(services, "production");
  create_managed_states(application.states());
  struct Case {
    std::string_view name, command, args;
    bool handled;
    bool ok;
    std::string_view reply_prefix;
  };
  const Case kCases[] = {
      {"sync_success", "get_env_config", "{}", true, true, "{\"API_BASE_URL\""},
      {"no_args_text", "get_env_config", "", true, true, "{\"API_BASE_URL\""},
      {"sync_error", "fs_stat", "{}", true, false,
       "\"invalid args `relPath` for command `fs_stat`"},
      {"async_answer_from_the_pool", "rdp_list_capture_sources", "{}", true, true, "[]"},
      {"bad_json_for_known_command", "fs_stat", "{", true, false,
       "\"invalid args for command `fs_stat`"},
      {"unknown", "fs_stats", "{}", false, false, ""},
      {"unknown_with_bad_json", "nope", "{", false, false, ""},
      {"plugin_key_is_not_ours", "plugin:fs|stat", "{}", false, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ShimAnswer a = call_shim(application.handle(), std::string(c.command), std::string(c.args));
    EXPECT_EQ(a.handled, c.handled);
    if (!c.handled) {
      EXPECT_FALSE(a.answered_before_return) << "the reply goes back to the shell unanswered";
      continue;
    }
    ASSERT_TRUE(a.reply.has_value());
    EXPECT_EQ(a.reply->first, c.ok);
    EXPECT_TRUE(a.reply->second.starts_with(c.reply_prefix)) << a.reply->second;
  }
}

// ---- the context thread ----

TEST(ContextThread, RunsTheBuilderOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  std::thread::id thread;
  ContextBuilder build = [&](platform::EmbeddedAssets) -> Result<platform::AppContext> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    thread = std::this_thread::get_id();
    return platform::AppContext{};
  };
  ASSERT_TRUE(build_context_on_thread({}, build));
  EXPECT_EQ(stack, kContextThreadStackBytes);
  EXPECT_EQ(name, "lm-app-context");
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(ContextThread, BuilderFailuresComeBackToTheCaller) {
  auto failing =
      build_context_on_thread({}, [](platform::EmbeddedAssets) -> Result<platform::AppContext> {
        return fail(ErrorCode::kInvalidArgument, "version: expected MAJOR.MINOR.PATCH: x");
      });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "version: expected MAJOR.MINOR.PATCH: x");
  auto throwing =
      build_context_on_thread({}, [](platform::EmbeddedAssets) -> Result<platform::AppContext> {
        throw std::runtime_error("out of memory");
      });
  ASSERT_FALSE(throwing);
  EXPECT_EQ(throwing.error().code, ErrorCode::kInternal);
  EXPECT_EQ(throwing.error().message, "out of memory");
}

// ---- run ----

// A builder whose shell runs the setup hook against a fake shell and returns at once.
class FakeBuilder final : public platform::ShellBuilder {
public:
  FakeBuilder(std::optional<Error> build_error, std::function<void()> at_start)
      : build_error_(std::move(build_error)), at_start_(std::move(at_start)) {}
  void add_plugin(std::unique_ptr<platform::ShellPlugin> plugin) override {
    plugins_.push_back(std::move(plugin));
  }
  void set_command_handler(platform::CommandHandler handler) override {
    handler_ = std::move(handler);
  }
  void set_setup(std::function<Result<void>(platform::Shell&)> setup) override {
    setup_ = std::move(setup);
  }
  Result<std::unique_ptr<platform::ShellRuntime>> build(platform::AppContext context) override;

private:
  std::optional<Error> build_error_;
  std::function<void()> at_start_;
  std::vector<std::unique_ptr<platform::ShellPlugin>> plugins_;
  platform::CommandHandler handler_;
  std::function<Result<void>(platform::Shell&)> setup_;
};

class FakeRuntime final : public platform::ShellRuntime {
public:
  FakeRuntime(std::function<Result<void>(platform::Shell&)> setup, platform::CommandHandler handler,
              platform::AppContext context, std::function<void()> at_start)
      : setup_(std::move(setup)), handler_(std::move(handler)), context_(std::move(context)),
        at_start_(std::move(at_start)) {
    shell_.host.open = {"main"};
  }
  platform::WindowHost& windows() override { return shell_.host; }
  platform::PageEvents& events() override { return shell_.host; }
  const platform::AppContext& context() const override { return context_; }
  platform::ShellPlugin* plugin(std::string_view) override { return nullptr; }
  std::uint64_t listen(std::string e, platform::NativeListener l) override {
    return shell_.listen(e, l);
  }
  void unlisten(std::uint64_t id) override { shell_.unlisten(id); }
  bool set_window_event_handler(std::string_view label, platform::WindowEventHandler h) override {
    return shell_.set_window_event_handler(label, std::move(h));
  }
  bool post_to_ui(std::function<void()> task) override {
    return shell_.post_to_ui(std::move(task));
  }
  Result<void> run() override {
    if (at_start_) at_start_();
    LM_TRY(setup_(*this));
    // A page call after setup: the states exist, so get_env_config answers.
    platform::PageCall call;
    call.command = "get_env_config";
    call.reply = platform::PageReply([](bool ok, std::string json) {
      std::fprintf(stderr, "page got %s %s\n", ok ? "ok" : "err", json.substr(0, 15).c_str());
    });
    handler_(call);
    std::fprintf(stderr, "setup ran; main handler %s; title %s\n",
                 shell_.handlers.count("main") ? "installed" : "missing",
                 context_.config.windows.at(0).title.c_str());
    return {};
  }

private:
  test::FakeShell shell_;
  std::function<Result<void>(platform::Shell&)> setup_;
  platform::CommandHandler handler_;
  platform::AppContext context_;
  std::function<void()> at_start_;
};

Result<std::unique_ptr<platform::ShellRuntime>> FakeBuilder::build(platform::AppContext context) {
  std::fprintf(stderr, "shell built\n");
  if (build_error_) return fail(*build_error_);
  return std::unique_ptr<platform::ShellRuntime>(
      new FakeRuntime(setup_, handler_, std::move(context), at_start_));
}

// `at_start` runs as the event loop starts, before the setup hook: where the tasks posted while
// the shell was built may be.
Startup fake_startup(std::optional<Error> build_error = std::nullopt,
                     std::function<void()> at_start = nullptr) {
  Startup s;
  s.make_shell_builder = [build_error, at_start] {
    return std::make_unique<FakeBuilder>(build_error, at_start);
  };
  s.embedded_assets = [] { return platform::EmbeddedAssets{}; };
  return s;
}

TEST(RunDeathTest, EndsWithStatusZeroWhenTheEventLoopEnds) {
  EXPECT_EXIT(
      run(fake_startup()), testing::ExitedWithCode(0),
      "page got ok \\{\"API_BASE_URL\".*\nsetup ran; main handler installed; title Loamstead");
}

// The program ends from within its event loop while tasks may still be running on the pool (the
// keyring and curve set-up posted at start, a command), so OpenSSL must still work under them
// after the exit handlers ran, whenever its first use came. The handler registered first runs
// last, after any of OpenSSL's.
TEST(RunDeathTest, OpenSslStillWorksAfterTheExitHandlersRan) {
  EXPECT_EXIT(
      {
        std::atexit([] {
          if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
            std::fputs("OpenSSL was torn down at exit\n", stderr);
            std::_Exit(3);
          }
        });
        // OpenSSL's first use in the process, as the start-up task on the pool makes it.
        run(fake_startup(std::nullopt, [] {
          EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
          if (hmac == nullptr) std::_Exit(4);
          EVP_MAC_free(hmac);
        }));
      },
      testing::ExitedWithCode(0), "setup ran");
}

TEST(RunDeathTest, AFailingContextEndsWithStatus101BeforeAnyShellIsBuilt) {
  Startup s = fake_startup();
  s.make_context = [](platform::EmbeddedAssets) -> Result<platform::AppContext> {
    return fail(ErrorCode::kInternal, "bad constant");
  };
  EXPECT_EXIT(run(std::move(s)), testing::ExitedWithCode(101),
              "^failed to create the generated application context: bad constant\n$");
}

TEST(RunDeathTest, AShellThatCannotStartEndsWithStatus101) {
  EXPECT_EXIT(run(fake_startup(Error{ErrorCode::kUnavailable, "cannot open a display"})),
              testing::ExitedWithCode(101),
              "shell built\nerror while running Loamstead: cannot open a display");
}

} // namespace
} // namespace lm::app
