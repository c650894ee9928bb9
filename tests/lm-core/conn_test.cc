#include <gtest/gtest.h>

#include "lm-core/net/conn.h"
#include "lm-core/net/http_client.h"

namespace lm::core::net {
namespace {

TEST(IsValidDnsName, Names) {
  struct Case {
    std::string host;
    bool want;
  };
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const Case kCases[] = {
      {"localhost", true},
      {"api.loamstead.app", true},
      {"a-b.c_d.example.", true},
      {"xn--bcher-kva.ch", true},
      {label63, true},
      {name253, true},
      {"", false},
      {".", false},
      {"a..b", false},
      {"-a.b", false},
      {"a-.b", false},
      {std::string(64, 'a'), false},
      {name253 + "c", false},
      {"bad_host!", false},
      {"h\xc3\xa9.example", false},
      {"1.2.3.4", false},
      {"a.123", false},
      {"u:p@h", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_valid_dns_name(c.host), c.want);
  }
}

TEST(HttpClient, SettingsAndExtraTrustAnchor) {
  const HttpClient client;
  EXPECT_EQ(client.settings().user_agent, "loamstead-cli/0.1.0");
  EXPECT_EQ(client.settings().connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(client.settings().request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(client.settings().websocket_timeout, std::chrono::seconds(120));
  EXPECT_EQ(client.settings().max_response_bytes, 16777216u);
  EXPECT_EQ(client.settings().max_frame_bytes, 67108864u);

  auto bad = HttpClient::create({.extra_trust_anchors_pem = "not a certificate"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "crypto error: extra trust anchor: no certificate in the PEM text");
}

} // namespace
} // namespace lm::core::net
