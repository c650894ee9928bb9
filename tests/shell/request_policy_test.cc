// The content rules the web view's loader applies, read as WebKit reads them: rules in order,
// each matching by its address pattern (case-insensitive), load types and frame condition;
// "block" refuses, "ignore-previous-rules" lets go again. The patterns are a subset of
// JavaScript's, so std::regex (ECMAScript) runs them as WebKit does.
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "platform/request_policy.h"
#include "src/app/app_definition.h"

namespace lm::platform {
namespace {

constexpr std::string_view kApp = "lm-app://localhost";
constexpr std::string_view kIpcHost = "ipc.localhost";

bool matches(const json::Value& pattern, std::string_view text) {
  return std::regex_search(std::string(text),
                           std::regex(pattern.get<std::string>(), std::regex::icase));
}

// What WebKit files each load as, against a rule's resource types ("raw" is the untyped loads).
bool type_matches(const json::Value& types, std::string_view type) {
  for (const json::Value& t : types) {
    const std::string name = t.get<std::string>();
    if (name == type) return true;
    if (name == "raw" &&
        (type == "fetch" || type == "websocket" || type == "other" || type == "ping"))
      return true;
  }
  return false;
}

struct Load {
  std::string_view url;
  std::string_view type; // document, script, style-sheet, image, font, fetch, websocket, other...
  std::string_view frame = "lm-app://localhost/index.html"; // the document that loads it
};

bool admitted(const json::Value& rules, const Load& load) {
  bool blocked = false;
  for (const json::Value& rule : rules) {
    const json::Value& trigger = rule.at("trigger");
    if (!matches(trigger.at("url-filter"), load.url)) continue;
    if (trigger.contains("resource-type") && !type_matches(trigger["resource-type"], load.type))
      continue;
    if (trigger.contains("unless-frame-url")) {
      bool exempt = false;
      for (const json::Value& f : trigger["unless-frame-url"])
        exempt = exempt || matches(f, load.frame);
      if (exempt) continue;
    }
    const std::string action = rule.at("action").at("type").get<std::string>();
    blocked = action == "block";
  }
  return !blocked;
}

json::Value rules_for(std::string_view csp) {
  const std::string_view refused[] = {kIpcHost};
  auto parsed = json::parse_strict(request_rules_for_policy(csp, kApp, refused));
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : json::Value::array();
}

struct Case {
  Load load;
  bool want;
};

void expect_cases(const json::Value& rules, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(admitted(rules, c.load), c.want)
        << c.load.url << " as " << c.load.type << " from " << c.load.frame;
  }
}

// The program's own policy (the default build's hosts): what it names goes out, nothing else, and
// nothing of the IPC host at all.
TEST(RequestPolicy, TheProgramsPolicyAdmitsWhatItNamesAndNothingOfTheIpcHost) {
  const json::Value rules = rules_for(app::content_security_policy());
  ASSERT_TRUE(rules.is_array());
  ASSERT_FALSE(rules.empty());
  EXPECT_EQ(rules[0]["action"]["type"], "block") << "everything is refused first";
  const std::string_view foreign = "https://api.loamstead.app/embedded/page";
  expect_cases(
      rules,
      {
          // The application's own files, of every kind.
          {{"lm-app://localhost/index.html", "document"}, true},
          {{"lm-app://localhost/app.js", "script"}, true},
          {{"lm-app://localhost/style.css", "style-sheet"}, true},
          {{"lm-app://localhost/data.json", "fetch"}, true},
          {{"lm-app://localhost/clip.ogg", "media"}, true},
          {{"LM-APP://LOCALHOST/app.js", "script"}, true},
          {{"lm-app://localhost", "fetch"}, true},
          {{"lm-app://localhost?x=1", "fetch"}, true},
          {{"lm-app://localhostevil/app.js", "script"}, false},
          {{"lm-app://localhost:8080/app.js", "script"}, false},
          {{"lm-app://localhost.evil/app.js", "script"}, false},
          // connect-src: the API, container and Google accounts hosts; fetch, sockets, beacons.
          {{"https://api.loamstead.app/v1/rdp/devices", "fetch"}, true},
          {{"wss://api.loamstead.app/v1/relay", "websocket"}, true},
          {{"https://api.dev.loamstead.app/v1", "other"}, true},
          {{"https://containers.staging.loamstead.app/x", "fetch"}, true},
          {{"https://accounts.google.com/o/oauth2", "fetch"}, true},
          {{"wss://accounts.google.com/", "websocket"}, false},
          {{"https://api.preprod.loamstead.app/v1", "fetch"}, false},
          {{"http://api.loamstead.app/v1", "fetch"}, false},
          {{"https://api.loamstead.app:8443/v1", "fetch"}, false},
          {{"https://api.loamstead.app.evil.example/v1", "fetch"}, false},
          {{"https://evilapi.loamstead.app/v1", "fetch"}, false},
          {{"https://evil.example/x", "fetch"}, false},
          {{"https://api.loamstead.app/x.js", "script"}, false},
          // The IPC host, by every scheme, port and spelling; and the rest of the loopback.
          {{"http://ipc.localhost/x", "fetch"}, false},
          {{"http://ipc.localhost:80/x", "other"}, false},
          {{"http://IPC.LOCALHOST/x", "fetch"}, false},
          {{"http://ipc.localhost./x", "fetch"}, false},
          {{"http://u:p@ipc.localhost/x", "fetch"}, false},
          {{"ws://ipc.localhost/", "websocket"}, false},
          {{"https://ipc.localhost/a.png", "image"}, false},
          {{"http://127.0.0.1/", "fetch"}, false},
          {{"http://127.0.0.1/from-worklet.js", "other"}, false},
          {{"http://127.0.0.1:8080/", "script"}, false},
          {{"http://localhost/", "ping"}, false},
          // img-src 'self' data: https:, font-src 'self' data:.
          {{"https://cdn.example/a.png", "image"}, true},
          {{"https://127.0.0.1:8443/a.png", "image"}, true},
          {{"http://cdn.example/a.png", "image"}, false},
          {{"data:image/png;base64,AAAA", "image"}, true},
          {{"data:font/woff2;base64,AAAA", "font"}, true},
          {{"data:text/javascript,1", "script"}, false},
          {{"https://cdn.example/f.woff2", "font"}, false},
          // frame-src: the four API hosts' documents; nothing else, nor is media or an object.
          {{"https://api.preprod.loamstead.app/embed", "document"}, true},
          {{"https://api.loamstead.app/embed", "document"}, true},
          {{"https://containers.loamstead.app/embed", "document"}, false},
          {{"http://127.0.0.1:8000/evil.html", "document"}, false},
          {{"https://cdn.example/a.mp4", "media"}, false},
          {{"https://cdn.example/a.svg", "svg-document"}, false},
          // An admitted foreign frame's own loads are its policy's; not the IPC host.
          {{"https://cdn.example/lib.js", "script", foreign}, true},
          {{"http://127.0.0.1/", "fetch", foreign}, true},
          {{"http://ipc.localhost/x", "fetch", foreign}, false},
          // Frames of the application's own (about:blank) are held like the page.
          {{"http://127.0.0.1/", "fetch", "about:blank"}, false},
          {{"https://api.loamstead.app/v1", "fetch", "about:blank"}, true},
          // A frame only pretending to be foreign by its address's start.
          {{"http://127.0.0.1/", "fetch", "https://api.loamstead.app.evil.example/"}, false},
      });
}

// The source forms the policy may use, each as narrow as the policy reads it.
TEST(RequestPolicy, SourcesAdmitExactlyWhatThePolicyReadsThemAs) {
  const json::Value rules = rules_for(
      "connect-src 'self' https://*.example.com:* http://a.test:8080 https://b.test/path/ "
      "https://c.test/exact https://d.test:443 https://[::1] example.org 'none' 'nonce-abc' "
      "sha256-x ws: https://e.test/p%20q; script-src 'none'; default-src https:");
  expect_cases(rules, {
                          {{"https://x.example.com:9/", "fetch"}, true},
                          {{"https://x.y.example.com/", "fetch"}, true},
                          {{"https://example.com/", "fetch"}, false},
                          {{"https://x.example.com.evil/", "fetch"}, false},
                          {{"http://a.test:8080/", "fetch"}, true},
                          {{"https://a.test:8080/", "fetch"}, true},
                          {{"http://a.test/", "fetch"}, false},
                          {{"http://a.test:8081/", "fetch"}, false},
                          {{"https://b.test/path/x", "fetch"}, true},
                          {{"https://b.test/other", "fetch"}, false},
                          {{"https://c.test/exact", "fetch"}, true},
                          {{"https://c.test/exact?q=1", "fetch"}, true},
                          {{"https://c.test/exactly", "fetch"}, false},
                          {{"https://c.test/exact/more", "fetch"}, false},
                          {{"https://d.test/", "fetch"}, true},
                          {{"https://e.test/p%20q", "fetch"}, true},
                          {{"https://[::1]/", "fetch"}, false},
                          {{"ws://anything.test/", "websocket"}, true},
                          {{"wss://anything.test/", "websocket"}, true},
                          {{"https://example.org/", "fetch"}, false},
                          {{"lm-app://localhost/x", "fetch"}, true},
                          // script-src 'none'; the rest falls back to default-src https:.
                          {{"lm-app://localhost/a.js", "script"}, false},
                          {{"https://cdn.test/a.js", "script"}, false},
                          {{"https://cdn.test/a.png", "image"}, true},
                          {{"http://cdn.test/a.png", "image"}, false},
                          {{"lm-app://localhost/a.png", "image"}, false},
                          {{"lm-app://localhost/index.html", "document"}, true},
                      });
}

// Kinds no directive governs are not restricted; child-src stands in for a missing frame-src;
// the first of two directives of a name counts.
TEST(RequestPolicy, FallbacksFollowThePolicy) {
  const json::Value open = rules_for("script-src 'self'; child-src https://f.test; "
                                     "script-src https://later.test");
  expect_cases(open, {
                         {{"http://anything.test/a.png", "image"}, true},
                         {{"http://anything.test/x", "fetch"}, true},
                         {{"https://f.test/frame", "document"}, true},
                         {{"https://g.test/frame", "document"}, false},
                         {{"https://later.test/a.js", "script"}, false},
                         {{"lm-app://localhost/a.js", "script"}, true},
                         {{"http://ipc.localhost/x", "fetch"}, false},
                     });
  const json::Value none = rules_for("");
  expect_cases(none, {
                         {{"http://anything.test/x", "fetch"}, true},
                         {{"http://ipc.localhost/x", "fetch"}, false},
                     });
}

} // namespace
} // namespace lm::platform
