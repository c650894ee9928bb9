// Which navigations a window lets go on: the rules as text, one table.
#include <gtest/gtest.h>

#include "platform/navigation_policy.h"

namespace lm {
namespace {

using platform::NavigationStep;

TEST(NavigationPolicy, TheTopFrameStaysOnTheApplicationOriginAndFramesOnTheAdmittedOnes) {
  const std::string kApp = "lm-app://localhost";
  const std::vector<std::string> frames = {"https://api.example", "http://127.0.0.1:8080"};
  struct Case {
    NavigationStep step;
    std::string_view url;
    bool admitted;
  };
  const Case kCases[] = {
      {NavigationStep::kRequest, "lm-app://localhost/index.html", true},
      {NavigationStep::kRequest, "lm-app://localhost", true},
      {NavigationStep::kRequest, "lm-app://localhost?x=1", true},
      {NavigationStep::kRequest, "lm-app://localhost#top", true},
      {NavigationStep::kRequest, "lm-app://localhost.evil/index.html", false},
      {NavigationStep::kRequest, "lm-app://localhost:81/index.html", false},
      {NavigationStep::kRequest, "lm-app://localhost@evil/", false},
      {NavigationStep::kRequest, "LM-APP://localhost/index.html", false},
      {NavigationStep::kRequest, "https://api.example/embed", true},
      {NavigationStep::kRequest, "https://api.example", true},
      {NavigationStep::kRequest, "https://api.example.evil/embed", false},
      {NavigationStep::kRequest, "https://api.example:8443/embed", false},
      {NavigationStep::kRequest, "http://api.example/embed", false},
      {NavigationStep::kRequest, "http://127.0.0.1:8080/x", true},
      {NavigationStep::kRequest, "http://127.0.0.1:80801/x", false},
      {NavigationStep::kRequest, "file:///etc/passwd", false},
      {NavigationStep::kRequest, "about:blank", false},
      {NavigationStep::kRequest, "data:text/html,<p>x", false},
      {NavigationStep::kRequest, "javascript:alert(1)", false},
      {NavigationStep::kRequest, "", false},
      // Only at the response is the top frame known: there only the application's origin.
      {NavigationStep::kTopFrameResponse, "lm-app://localhost/index.html", true},
      {NavigationStep::kTopFrameResponse, "https://api.example/embed", false},
      {NavigationStep::kTopFrameResponse, "file:///etc/passwd", false},
      {NavigationStep::kTopFrameResponse, "", false},
      // A frame's document came through an admitted request already.
      {NavigationStep::kFrameResponse, "https://api.example/embed", true},
      {NavigationStep::kNewWindow, "lm-app://localhost/index.html", false},
      {NavigationStep::kNewWindow, "https://api.example/embed", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + " step " + std::to_string(static_cast<int>(c.step)));
    EXPECT_EQ(platform::navigation_admitted(c.step, c.url, kApp, frames), c.admitted);
  }
}

TEST(NavigationPolicy, FrameOriginsAreTheHostSourcesOfFrameSrc) {
  struct Case {
    std::string_view csp;
    std::vector<std::string> origins;
  };
  const Case kCases[] = {
      {"default-src 'self'; frame-src 'self' https://a.example https://b.example/; img-src https:",
       {"https://a.example", "https://b.example"}},
      {"frame-src https://a.example", {"https://a.example"}},
      {"default-src 'self'", {}},
      {"frame-src 'self' https: https://*.example data:", {}},
      // Only the directive itself, not a name that ends the same way.
      {"child-frame-src https://x.example; frame-src https://a.example", {"https://a.example"}},
      {"x-frame-src https://x.example", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.csp);
    EXPECT_EQ(platform::frame_source_origins(c.csp), c.origins);
  }
}

} // namespace
} // namespace lm
