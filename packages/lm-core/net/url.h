// Absolute URLs of the four schemes the client speaks (http, https, ws, wss), split into what the
// connection layer and the HTTP and WebSocket code need. No percent-decoding, no normalisation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lm-core/net/core_error.h"

namespace lm::core::net {

struct ParsedUrl {
  std::string host;       // as written; an IPv6 literal without its brackets
  std::string path;       // request target: path with query, fragment dropped; "/" when empty
  std::uint16_t port = 0; // explicit, or the scheme's default (80, 443)
  bool tls = false;       // https, wss
  bool websocket = false; // ws, wss

  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

// Parses `url` (outer Unicode White_Space trimmed; scheme matched without regard to ASCII case).
// Every failure is CoreError::Other:
//   "invalid URL (missing scheme): <url>"      no "://"
//   "unsupported URL scheme: <scheme>"         scheme outside the four (lower-cased)
//   "invalid URL (empty host): <url>"          empty authority or host
//   "invalid URL authority: <authority>"       bad brackets or port, or a bracket in the host
// The last ":" of an unbracketed authority splits off the port, so user information before "@"
// stays part of the host. Pure; any thread.
[[nodiscard]] CoreResult<ParsedUrl> parse_url(std::string_view url);

// The default port of the URL's scheme family: 443 with TLS, 80 without.
inline std::uint16_t default_port(bool tls) {
  return tls ? 443 : 80;
}

// The Host header value: the host (bracketed when it holds ":"), plus ":port" unless the port is
// the scheme's default.
std::string host_header_value(const ParsedUrl& url);

} // namespace lm::core::net
