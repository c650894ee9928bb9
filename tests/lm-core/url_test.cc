#include <gtest/gtest.h>

#include "lm-core/net/url.h"

namespace lm::core::net {
namespace {

std::string dump(const CoreResult<ParsedUrl>& r) {
  if (!r) return "error: " + r.error().to_string();
  return "host=" + r->host + " port=" + std::to_string(r->port) + " path=" + r->path +
         (r->tls ? " tls" : "") + (r->websocket ? " ws" : "");
}

TEST(ParseUrl, AcceptedAndRefused) {
  struct Case {
    std::string_view url;
    std::string_view want;
  };
  const Case kCases[] = {
      {"HTTPS://Host/A", "host=Host port=443 path=/A tls"},
      {"  http://h:8080/a?b=c#frag  ", "host=h port=8080 path=/a?b=c"},
      {"ws://h", "host=h port=80 path=/ ws"},
      {"wss://h#x", "host=h port=443 path=/ tls ws"},
      {"WsS://h:8443/relay?t=1", "host=h port=8443 path=/relay?t=1 tls ws"},
      {"http://[::1]:8080/x", "host=::1 port=8080 path=/x"},
      {"http://[::1]/", "host=::1 port=80 path=/"},
      {"http://h:+81/", "host=h port=81 path=/"},
      {"http://h:0/", "host=h port=0 path=/"},
      {"http://h:00065535/", "host=h port=65535 path=/"},
      {"http://u:p@h:81/", "host=u:p@h port=81 path=/"},
      {"http://a:b:80/", "host=a:b port=80 path=/"},
      {"http://h?x=1", "host=h?x=1 port=80 path=/"},
      {"http://h/a#b/c", "host=h port=80 path=/a"},
      {"\u3000https://h/\u00a0", "host=h port=443 path=/ tls"},
      // Refused.
      {"http://h:/", "error: invalid URL authority: h:"},
      {"http://h:65536/", "error: invalid URL authority: h:65536"},
      {"http://h:8a/", "error: invalid URL authority: h:8a"},
      {"http://h:-1/", "error: invalid URL authority: h:-1"},
      {"http://h:+/", "error: invalid URL authority: h:+"},
      {"http://[::1]x/", "error: invalid URL authority: [::1]x"},
      {"http://[::1]:/", "error: invalid URL authority: [::1]:"},
      {"http://[::1/", "error: invalid URL authority: [::1"},
      // A bracket in the host would give a Host header that reads back as another host.
      {"http://a:b]:80/", "error: invalid URL authority: a:b]:80"},
      {"http://[[a]/", "error: invalid URL authority: [[a]"},
      {"http://[[::1]:81/", "error: invalid URL authority: [[::1]:81"},
      {"http://a[b:99/", "error: invalid URL authority: a[b:99"},
      {"http://a:b]/", "error: invalid URL authority: a:b]"},
      {"http://h]/", "error: invalid URL authority: h]"},
      {"https://x]y:8443/", "error: invalid URL authority: x]y:8443"},
      {"http://:80/", "error: invalid URL (empty host): http://:80/"},
      {"http:///x", "error: invalid URL (empty host): http:///x"},
      {"http://[]/", "error: invalid URL (empty host): http://[]/"},
      {" http://#x ", "error: invalid URL (empty host):  http://#x "},
      {"ftp://h/", "error: unsupported URL scheme: ftp"},
      {"FTP://h/", "error: unsupported URL scheme: ftp"},
      {"://h", "error: unsupported URL scheme: "},
      {"h/path", "error: invalid URL (missing scheme): h/path"},
      {" h ", "error: invalid URL (missing scheme):  h "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_url(c.url);
    EXPECT_EQ(dump(parsed), c.want);
    if (!parsed) {
      EXPECT_NE(parsed.error().get_if<CoreError::Other>(), nullptr);
    }
  }
}

TEST(HostHeaderValue, PortOnlyWhenNotTheDefault) {
  struct Case {
    std::string_view url;
    std::string_view want;
  };
  const Case kCases[] = {
      {"https://h:443/", "h"},    {"http://h:80/", "h"},
      {"http://h:443/", "h:443"}, {"wss://h:8443/", "h:8443"},
      {"ws://h:443/", "h:443"},   {"http://[::1]:8080/", "[::1]:8080"},
      {"wss://[::1]/", "[::1]"},  {"wss://[fe80::1]:8443/", "[fe80::1]:8443"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(host_header_value(*parsed), c.want);
  }
}

// The Host header of every accepted URL names the same host and port when read back.
TEST(HostHeaderValue, ReadsBackAsTheSameHostAndPort) {
  for (std::string_view url : {"http://a:b:80/", "http://u:p@h:81/", "http://[::1]:8080/",
                               "https://h?x=1", "wss://[fe80::1%25eth0]:8443/", "http://h%5D/"}) {
    SCOPED_TRACE(url);
    auto parsed = parse_url(url);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    auto back = parse_url(std::string(parsed->tls ? "https://" : "http://") +
                          host_header_value(*parsed) + "/");
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->host, parsed->host);
    EXPECT_EQ(back->port, parsed->port);
  }
}

} // namespace
} // namespace lm::core::net
