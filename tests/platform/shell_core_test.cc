// The portable shell core without any window: where a page call goes, what a call no one takes
// is answered, the plugin authority's place before every plugin, the native listeners and the
// check of an event's payload.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell_core.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace lm::platform {
namespace {

// What every party of a routed call saw.
struct Seen {
  std::vector<std::string> handler;  // commands the program's handler was asked
  std::vector<std::string> plugin;   // commands a plugin was asked, as "<plugin>|<command>"
  std::vector<std::string> admitted; // commands the authority was asked
  std::vector<std::string> answers;  // "ok <json>" / "err <json>"
};

// Takes `command` alone; declines the rest.
class RecordingPlugin final : public ShellPlugin {
public:
  RecordingPlugin(std::string name, std::string command, Seen& seen, std::string script = {})
      : name_(std::move(name)), command_(std::move(command)), script_(std::move(script)),
        seen_(seen) {}
  std::string_view name() const override { return name_; }
  std::vector<std::string> page_scripts() const override {
    if (script_.empty()) return {};
    return {script_};
  }
  Result<void> initialize(Shell& /*shell*/) override {
    seen_.plugin.push_back(name_ + " initialised");
    if (name_ == "broken") return fail(ErrorCode::kUnavailable, "no service");
    return {};
  }
  bool handle(std::string_view command, PageCall& call) override {
    seen_.plugin.push_back(name_ + "|" + std::string(command));
    if (command != command_) return false;
    call.reply.resolve(R"("plugin )" + name_ + R"(")");
    return true;
  }

private:
  std::string name_, command_, script_;
  Seen& seen_;
};

std::vector<std::unique_ptr<ShellPlugin>> plugins(Seen& seen) {
  std::vector<std::unique_ptr<ShellPlugin>> out;
  out.push_back(std::make_unique<RecordingPlugin>("opener", "open_url", seen, "opener();"));
  out.push_back(std::make_unique<RecordingPlugin>("fs", "stat", seen));
  out.push_back(std::make_unique<RecordingPlugin>("fs", "read", seen, "fs();"));
  return out;
}

CommandHandler program_handler(Seen& seen) {
  return [&seen](PageCall& call) {
    seen.handler.push_back(call.command);
    if (call.command != "get_env_config") return false;
    call.reply.resolve(R"("program")");
    return true;
  };
}

// Refuses every plugin call of a window other than "main", as the capability does.
PluginAuthority main_window_only(Seen& seen) {
  return [&seen](const PageCall& call) -> Result<void> {
    seen.admitted.push_back(call.command);
    if (call.window_label != "main")
      return fail(ErrorCode::kConfinement, "Command ", call.command, " not allowed by ACL");
    return {};
  };
}

PageCall call_of(std::string command, std::string window, Seen& seen) {
  PageCall call;
  call.command = std::move(command);
  call.args_json = "{}";
  call.window_label = std::move(window);
  call.reply = PageReply(
      [&seen](bool ok, std::string json) { seen.answers.push_back((ok ? "ok " : "err ") + json); });
  return call;
}

using Names = std::vector<std::string>;

TEST(ShellCore, RoutesEachCallToTheOneThatTakesItAndAnswersTheRestNotFound) {
  struct Case {
    const char* name;
    std::string command;
    std::string window;
    std::string answer;
    Names handler, admitted, plugin;
  };
  const Case kCases[] = {
      {"program command", "get_env_config", "main", R"(ok "program")", {"get_env_config"}, {}, {}},
      {"program handler declines",
       "fs_stats",
       "main",
       R"(err "command fs_stats not found")",
       {"fs_stats"},
       {},
       {}},
      {"the prefix is exact: a program name",
       "Plugin:opener|open_url",
       "main",
       R"(err "command Plugin:opener|open_url not found")",
       {"Plugin:opener|open_url"},
       {},
       {}},
      {"plugin command",
       "plugin:opener|open_url",
       "main",
       R"(ok "plugin opener")",
       {},
       {"plugin:opener|open_url"},
       {"opener|open_url"}},
      {"two plugins of one name: the first that takes it",
       "plugin:fs|read",
       "main",
       R"(ok "plugin fs")",
       {},
       {"plugin:fs|read"},
       {"fs|read", "fs|read"}},
      {"the plugin declines",
       "plugin:opener|close",
       "main",
       R"(err "command plugin:opener|close not found")",
       {},
       {"plugin:opener|close"},
       {"opener|close"}},
      {"no such plugin",
       "plugin:shell|open",
       "main",
       R"(err "command plugin:shell|open not found")",
       {},
       {"plugin:shell|open"},
       {}},
      {"no command part",
       "plugin:opener",
       "main",
       R"(err "command plugin:opener not found")",
       {},
       {"plugin:opener"},
       {}},
      {"the command keeps later bars",
       "plugin:opener|open_url|x",
       "main",
       R"(err "command plugin:opener|open_url|x not found")",
       {},
       {"plugin:opener|open_url|x"},
       {"opener|open_url|x"}},
      {"refused before any plugin is asked",
       "plugin:opener|open_url",
       "hoist-1",
       R"(err "Command plugin:opener|open_url not allowed by ACL")",
       {},
       {"plugin:opener|open_url"},
       {}},
      {"refused, with no such plugin either",
       "plugin:shell|open",
       "hoist-1",
       R"(err "Command plugin:shell|open not allowed by ACL")",
       {},
       {"plugin:shell|open"},
       {}},
      {"program commands never meet the authority",
       "get_env_config",
       "hoist-1",
       R"(ok "program")",
       {"get_env_config"},
       {},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    ShellCore core(plugins(seen), program_handler(seen), main_window_only(seen));
    core.route(call_of(c.command, c.window, seen));
    EXPECT_EQ(seen.answers, Names{c.answer});
    EXPECT_EQ(seen.handler, c.handler);
    EXPECT_EQ(seen.admitted, c.admitted);
    EXPECT_EQ(seen.plugin, c.plugin);
  }
}

TEST(ShellCore, WithoutAHandlerOrAnAuthority) {
  Seen seen;
  ShellCore core(plugins(seen), nullptr, nullptr);
  core.route(call_of("get_env_config", "main", seen));
  // No authority admits every call of a registered plugin, from any window.
  core.route(call_of("plugin:opener|open_url", "hoist-1", seen));
  EXPECT_EQ(seen.answers,
            (Names{R"(err "command get_env_config not found")", R"(ok "plugin opener")"}));
}

TEST(ShellCore, KeepsThePluginsInTheirOrder) {
  Seen seen;
  ShellCore core(plugins(seen), nullptr, nullptr);
  EXPECT_EQ(core.plugin("opener")->name(), "opener");
  EXPECT_EQ(core.plugin("fs"), core.plugin("fs"));
  EXPECT_EQ(core.plugin("Opener"), nullptr);
  EXPECT_EQ(core.page_scripts(), (Names{"opener();", "fs();"}));

  test::FakeShell shell;
  ASSERT_TRUE(core.initialize_plugins(shell));
  EXPECT_EQ(seen.plugin, (Names{"opener initialised", "fs initialised", "fs initialised"}));

  // The first plugin that fails stops the rest, and the error names it.
  Seen failing;
  std::vector<std::unique_ptr<ShellPlugin>> list;
  list.push_back(std::make_unique<RecordingPlugin>("opener", "", failing));
  list.push_back(std::make_unique<RecordingPlugin>("broken", "", failing));
  list.push_back(std::make_unique<RecordingPlugin>("fs", "", failing));
  ShellCore broken(std::move(list), nullptr, nullptr);
  Result<void> started = broken.initialize_plugins(shell);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "plugin broken: no service");
  EXPECT_EQ(failing.plugin, (Names{"opener initialised", "broken initialised"}));
}

TEST(ShellCore, NativeListenersOfAnEventInTheOrderTheyWereAdded) {
  ShellCore core({}, nullptr, nullptr);
  std::vector<std::string> heard;
  auto hear = [&heard](std::string who) {
    return [&heard, who](std::string_view payload) { heard.push_back(who + std::string(payload)); };
  };
  const std::uint64_t a = core.listen("deep-link://new-url", hear("a"));
  core.listen("other", hear("x"));
  core.listen("deep-link://new-url", hear("b"));
  for (const NativeListener& l : core.listeners_of("deep-link://new-url")) l("1");
  EXPECT_EQ(heard, (Names{"a1", "b1"}));
  core.unlisten(a);
  core.unlisten(a); // a second time changes nothing
  heard.clear();
  for (const NativeListener& l : core.listeners_of("deep-link://new-url")) l("2");
  EXPECT_EQ(heard, (Names{"b2"}));
  EXPECT_TRUE(core.listeners_of("deep-link").empty()) << "names match whole";
}

TEST(EventPayload, OnlyJsonReachesAScriptAndItIsWrittenAgain) {
  struct Case {
    std::string_view payload;
    std::optional<std::string> delivered;
  };
  const Case kCases[] = {
      {R"({ "a" : [1, "x"] })", R"({"a":[1,"x"]})"},
      {R"(["lm-app://localhost/"])", R"(["lm-app://localhost/"])"},
      {"null", "null"},
      {"1; alert(1)", std::nullopt},
      {R"({"a":1}</script>)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.payload);
    test::CapturingSink logs;
    EXPECT_EQ(event_payload("my-event", c.payload), c.delivered);
    auto events = logs.events();
    if (c.delivered) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "loamstead_shell");
    EXPECT_EQ(events[0].field("message"), "event not emitted: payload is not JSON");
    EXPECT_EQ(events[0].field("event"), "my-event");
  }
}

} // namespace
} // namespace lm::platform
