#include "platform/navigation_policy.h"

#include <algorithm>

namespace lm::platform {

bool url_has_origin(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::vector<std::string> frame_source_origins(std::string_view csp) {
  std::vector<std::string> out;
  // The directive by name at the start of the policy or after "; ", not inside another one.
  std::size_t at = 0;
  while (true) {
    at = csp.find("frame-src ", at);
    if (at == std::string_view::npos) return out;
    std::string_view before = csp.substr(0, at);
    while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
    if (before.empty() || before.back() == ';') break;
    at += 1;
  }
  std::string_view directive = csp.substr(at + 10);
  directive = directive.substr(0, directive.find(';'));
  while (!directive.empty()) {
    std::size_t space = directive.find(' ');
    std::string_view source = directive.substr(0, space);
    if (source.find("://") != std::string_view::npos &&
        source.find('*') == std::string_view::npos) {
      while (source.ends_with('/')) source.remove_suffix(1);
      out.emplace_back(source);
    }
    if (space == std::string_view::npos) break;
    directive.remove_prefix(space + 1);
  }
  return out;
}

bool navigation_admitted(NavigationStep step, std::string_view url, std::string_view app_origin,
                         std::span<const std::string> frame_origins) {
  switch (step) {
  case NavigationStep::kNewWindow:
    return false;
  case NavigationStep::kRequest:
    if (url_has_origin(url, app_origin)) return true;
    return std::ranges::any_of(
        frame_origins, [&url](const std::string& origin) { return url_has_origin(url, origin); });
  case NavigationStep::kTopFrameResponse:
    return url_has_origin(url, app_origin);
  case NavigationStep::kFrameResponse:
    return true;
  }
  return false;
}

} // namespace lm::platform
