#include <sstream>

#include <gtest/gtest.h>

#include "src/deep_link/deep_link.h"

namespace lm::app {
namespace {

TEST(DeepLink, RouteHeadsAndLogForms) {
  struct Case {
    std::string_view link;
    std::string_view log_form;
    bool route;
  };
  const Case kCases[] = {
      {"loamstead://nav/settings?tab=2", "loamstead://nav", true},
      {"LOAMSTEAD://Auth-Callback?x=1", "loamstead://auth-callback", true},
      {"Loamstead://rdp/session/1", "loamstead://rdp", true},
      {"loamstead:///open", "loamstead://open", true},
      {"loamstead:////open/x", "loamstead://open", true},
      {"loamstead://nav?x/y", "loamstead://nav", true},
      {"loamstead://open#frag/x", "loamstead://open", true},
      {"loamstead://", "loamstead://<invalid>", false},
      {"loamstead:///", "loamstead://<invalid>", false},
      {"loamstead://?nav", "loamstead://<invalid>", false},
      {"loamstead://#open", "loamstead://<invalid>", false},
      {"loamstead://navx", "loamstead://navx", false},
      {"loamstead://NAV\xc3\x89", "loamstead://nav\xc3\x89", false},
      {"https://nav/settings", "loamstead://<invalid>", false},
      {"loamstead:/", "loamstead://<invalid>", false},
      {"", "loamstead://<invalid>", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(redact_deep_link(c.link), c.log_form);
    EXPECT_EQ(is_route_deep_link(c.link), c.route);
  }
}

TEST(DeepLink, ScriptSetsGlobalCallsHookAndDispatchesEvent) {
  auto script = build_deep_link_script({"loamstead://nav/a?q=\"x\"", "loamstead://open/b"});
  ASSERT_TRUE(script);
  const std::string j = R"(["loamstead://nav/a?q=\"x\"","loamstead://open/b"])";
  EXPECT_EQ(
      *script,
      "window.__LM_DEEP_LINK__ = " + j +
          ";if (typeof window.__LM_DEEP_LINK_HANDLE__ === 'function') {try { "
          "window.__LM_DEEP_LINK_HANDLE__(" +
          j + "); } catch (_) {}}window.dispatchEvent(new CustomEvent('lm:deep-link', { detail: " +
          j + " }));");
}

class RecordingHost final : public DeepLinkHost {
public:
  std::vector<std::string> labels = {"main", "hoist-a"};
  std::vector<std::string> calls;
  std::vector<std::string> window_labels() override { return labels; }
  bool has_window(std::string_view label) override {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }
  void focus_window(std::string_view label) override {
    calls.push_back("focus " + std::string(label));
  }
  void emit(std::string_view event, std::string_view payload) override {
    calls.push_back("emit " + std::string(event) + " " + std::string(payload));
  }
  void eval_script(std::string_view label, std::string_view) override {
    calls.push_back("script " + std::string(label));
  }
};

TEST(DeepLink, OpenUrlWritesItsLinesAndDeliversKeptLinks) {
  RecordingHost host;
  std::ostringstream err;
  on_open_url(host, {"loamstead://settings", "loamstead://nav/settings?token=secret"}, err);
  EXPECT_EQ(err.str(), "[lm-deep-link] dropped non-route deep link (loamstead://settings)\n"
                       "[lm-deep-link] on_open_url fired with 1 forwardable URL(s)\n"
                       "[lm-deep-link]   route = loamstead://nav\n");
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            R"(emit deep-link-received ["loamstead://nav/settings?token=secret"])",
                            "script main", "script hoist-a"}));

  RecordingHost none;
  std::ostringstream err2;
  on_open_url(none, {"https://example.com/", "loamstead://navx"}, err2);
  EXPECT_EQ(err2.str(), "[lm-deep-link] dropped non-route deep link (loamstead://<invalid>)\n"
                        "[lm-deep-link] dropped non-route deep link (loamstead://navx)\n"
                        "[lm-deep-link] on_open_url fired with 0 forwardable URL(s)\n");
  EXPECT_TRUE(none.calls.empty());
}

TEST(DeepLink, SecondInstanceFocusesMainAndEmitsRouteArgumentsOnly) {
  RecordingHost host;
  on_second_instance(host, {"/usr/bin/loamstead", "--flag", "LOAMSTEAD://Open/x"}, "/home");
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            "focus main", R"(emit deep-link-received ["LOAMSTEAD://Open/x"])"}));

  RecordingHost quiet;
  on_second_instance(quiet, {"/usr/bin/loamstead", "loamstead://navx"}, "/");
  EXPECT_TRUE(quiet.calls.empty());

  RecordingHost no_main;
  no_main.labels = {"hoist-a"};
  on_second_instance(no_main, {"loamstead://nav/x"}, "/");
  EXPECT_TRUE(no_main.calls.empty());
}

TEST(DeepLink, AbsoluteUrlCheck) {
  EXPECT_EQ(parse_absolute_url("LOAMSTEAD://Auth-Callback?x=1"), "loamstead://Auth-Callback?x=1");
  EXPECT_EQ(parse_absolute_url("mailto:a@b"), "mailto:a@b");
  EXPECT_FALSE(parse_absolute_url("nav/settings"));
  EXPECT_FALSE(parse_absolute_url("1abc://x"));
  EXPECT_FALSE(parse_absolute_url("loamstead://nav x"));
  EXPECT_FALSE(parse_absolute_url(":x"));
}

} // namespace
} // namespace lm::app
