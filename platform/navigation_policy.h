// Which navigations a window of the application may make: the top frame stays on the
// application's own origin; frames may also load from the origins the content security policy
// names in frame-src; the page opens no window of its own. Pure text rules, no web view.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lm::platform {

// The moment the web view asks. A request is asked about before it is sent, for the top frame
// and frames alike (the web view does not say which); a response is asked about when it
// arrives, and only then is the top frame known.
enum class NavigationStep {
  kRequest,          // a navigation (link, script, form, redirect) of some frame
  kNewWindow,        // the page asks for a new window
  kTopFrameResponse, // the main resource of the top frame arrived
  kFrameResponse,    // anything else arrived (a frame's document, a subresource)
};

// Whether `url` belongs to `origin` ("scheme://host[:port]"): the exact origin followed by
// nothing, "/", "?" or "#". "https://a.example" does not match "https://a.example.evil".
bool url_has_origin(std::string_view url, std::string_view origin);

// The host sources of the policy's frame-src directive ("https://api.example"), in order;
// keywords, scheme-only sources and wildcards are left out.
std::vector<std::string> frame_source_origins(std::string_view csp);

// Whether the window lets the navigation go on.
bool navigation_admitted(NavigationStep step, std::string_view url, std::string_view app_origin,
                         std::span<const std::string> frame_origins);

} // namespace lm::platform
