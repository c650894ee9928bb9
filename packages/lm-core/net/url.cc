#include "lm-core/net/url.h"

#include <string>

#include "base/ascii.h"
#include "base/unicode.h"

namespace lm::core::net {
namespace {

struct Scheme {
  std::string_view name;
  std::uint16_t port;
  bool tls;
  bool websocket;
};
constexpr Scheme kSchemes[] = {
    {"http", 80, false, false},
    {"https", 443, true, false},
    {"ws", 80, false, true},
    {"wss", 443, true, true},
};

// One optional "+" then one or more digits, at most 65535; leading zeros allowed.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

CoreError authority_error(std::string_view authority) {
  return CoreError::other("invalid URL authority: " + std::string(authority));
}

} // namespace

CoreResult<ParsedUrl> parse_url(std::string_view url) {
  const std::string_view text = unicode::trim_white_space(url);
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return core_fail(CoreError::other("invalid URL (missing scheme): " + std::string(url)));
  }
  const std::string scheme_name = ascii::lowered(text.substr(0, sep));
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (s.name == scheme_name) scheme = &s;
  }
  if (scheme == nullptr)
    return core_fail(CoreError::other("unsupported URL scheme: " + scheme_name));

  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  const auto empty_host = [&] {
    return core_fail(CoreError::other("invalid URL (empty host): " + std::string(url)));
  };
  if (authority.empty()) return empty_host();

  std::string_view host;
  std::uint16_t port = scheme->port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']', 1);
    if (close == std::string_view::npos) return core_fail(authority_error(authority));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !parse_port(after.substr(1), port)) {
        return core_fail(authority_error(authority));
      }
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos && !parse_port(authority.substr(colon + 1), port)) {
      return core_fail(authority_error(authority));
    }
  }
  if (host.empty()) return empty_host();
  // Brackets only delimit an IPv6 literal: one inside the host would make a Host header that
  // does not read back as the same host ("a:b]" gives "[a:b]]", "[a" from "[[a]" gives "[a").
  if (host.find_first_of("[]") != std::string_view::npos)
    return core_fail(authority_error(authority));
  return ParsedUrl{std::string(host), std::string(path), port, scheme->tls, scheme->websocket};
}

std::string host_header_value(const ParsedUrl& url) {
  std::string value = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != default_port(url.tls)) value += ":" + std::to_string(url.port);
  return value;
}

} // namespace lm::core::net
