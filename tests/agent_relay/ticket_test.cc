// The relay ticket: reply rules, URLs, the request on the wire and the relay connection.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lm-relay/relay_ticket.h"
#include "tests/agent_relay/relay_fakes.h"

namespace lm::relay {
namespace {

using core::net::HttpClient;
using core::net::HttpResponse;
using test::FakeAnswer;

constexpr std::string_view kBase = "https://api.example.test//";
constexpr std::string_view kUrl = "https://api.example.test/v1/assistant/agent-relay/token";

std::string dump(const net::CoreResult<RelayTicket>& ticket) {
  if (!ticket) return "error " + ticket.error().to_string();
  return "ticket " + std::string(ticket->token.view()) + " " + ticket->relay_url;
}

TEST(RelayTicketReply, Rules) {
  const std::string ok = "ticket t1 wss://api.example.test/relay/d1";
  const std::string invalid = "error invalid response from " + std::string(kUrl) + ": ";
  const std::string missing_token = invalid + "agent-relay token response missing 'token'";
  const std::string missing_path = invalid + "agent-relay token response missing 'ws_path'";
  const std::string unusable_path =
      invalid + "agent-relay token response has an unusable 'ws_path'";
  const std::string api = "error API error ";
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"data object", 200, R"({"data":{"token":"t1","ws_path":"/relay/d1","do_relay_id":"r"}})",
       ok},
      {"top level", 200, R"({"token":"t1","ws_path":"/relay/d1"})", ok},
      {"path without leading slash", 200, R"({"token":"t1","ws_path":"relay/d1"})", ok},
      {"do_relay_id of another type", 201,
       R"({"data":{"token":"t1","ws_path":"relay/d1","do_relay_id":7}})", ok},
      {"data that is not an object", 200, R"({"data":"x","token":"t1","ws_path":"/relay/d1"})", ok},
      {"data null", 299, R"({"data":null,"token":"t1","ws_path":"/relay/d1"})", ok},
      {"repeated key, last wins", 200, R"({"token":"old","token":"t1","ws_path":"/relay/d1"})", ok},
      {"path of non-ASCII letters kept", 200, R"({"token":"t1","ws_path":"/relay/d\u00e9"})",
       "ticket t1 wss://api.example.test/relay/d\xc3\xa9"},
      {"data without token beside a top-level one", 200,
       R"({"token":"t1","ws_path":"p","data":{"ws_path":"p"}})", missing_token},
      {"empty token", 200, R"({"token":"","ws_path":"p"})", missing_token},
      {"numeric token", 200, R"({"token":5,"ws_path":"p"})", missing_token},
      {"array reply", 200, R"(["t1","p"])", missing_token},
      {"no ws_path", 200, R"({"token":"t1"})", missing_path},
      {"empty ws_path", 200, R"({"token":"t1","ws_path":""})", missing_path},
      {"ws_path with a space", 200, R"({"token":"t1","ws_path":"/a b"})", unusable_path},
      {"ws_path with a query", 200, R"({"token":"t1","ws_path":"/a?x=1"})", unusable_path},
      {"ws_path with a fragment", 200, R"({"token":"t1","ws_path":"/a#x"})", unusable_path},
      {"ws_path with CR LF", 200, R"({"token":"t1","ws_path":"/a\r\nX-Injected: 1"})",
       unusable_path},
      {"ws_path with DEL", 200, R"({"token":"t1","ws_path":"/a\u007f"})", unusable_path},
      {"2xx not JSON", 200, "<html>", invalid + "agent-relay token response was not JSON"},
      {"2xx empty body", 204, "", invalid + "agent-relay token response was not JSON"},
      {"401 error before message", 401, R"({"message":"m","error":"token expired"})",
       api + "401 for " + std::string(kUrl) + ": token expired"},
      {"empty error string still wins", 401, R"({"error":"","message":"m"})",
       api + "401 for " + std::string(kUrl) + ": "},
      {"error not a string, message", 403, R"({"error":{"code":1},"message":"forbidden"})",
       api + "403 for " + std::string(kUrl) + ": forbidden"},
      {"neither", 404, R"({"detail":"x"})", api + "404 for " + std::string(kUrl) + ": HTTP 404"},
      {"500 not JSON", 500, "Internal Server Error",
       api + "500 for " + std::string(kUrl) + ": HTTP 500"},
      {"3xx like any other", 302, R"({"token":"t1","ws_path":"p"})",
       api + "302 for " + std::string(kUrl) + ": HTTP 302"},
      {"under 200", 199, "", api + "199 for " + std::string(kUrl) + ": HTTP 199"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response{static_cast<std::uint16_t>(c.status), {}, c.body};
    EXPECT_EQ(dump(read_relay_ticket(kBase, kUrl, response)), c.want);
  }
}

TEST(RelayTicketUrls, BaseAndPath) {
  struct Case {
    std::string_view base, path, want;
  } cases[] = {
      {"https://api.example.test", "/relay/d1", "wss://api.example.test/relay/d1"},
      {"https://api.example.test///", "relay/d1", "wss://api.example.test/relay/d1"},
      {"http://127.0.0.1:8787", "/relay", "ws://127.0.0.1:8787/relay"},
      {"https://api.example.test/prefix/", "/relay", "wss://api.example.test/prefix/relay"},
      {"HTTPS://api.example.test", "relay", "HTTPS://api.example.test/relay"},
      {"ftp://h/", "//relay", "ftp://h//relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(relay_url(c.base, c.path), c.want);
  }
  EXPECT_EQ(relay_token_url("https://api.example.test///"),
            "https://api.example.test/v1/assistant/agent-relay/token");
  EXPECT_EQ(relay_token_url("http://127.0.0.1:8787"),
            "http://127.0.0.1:8787/v1/assistant/agent-relay/token");
}

HttpClient client_over(std::shared_ptr<core::net::Transport> transport) {
  auto client = HttpClient::create({.transport = std::move(transport)});
  EXPECT_TRUE(client);
  return *client;
}

TEST(RelayTicketRequest, WireFormAndErrorsWithoutTheToken) {
  test::FakeClock clock;
  const std::string token = "secret-access-token-123";
  int next_status = 200;
  auto transport =
      std::make_shared<test::FakeRelayTransport>(clock, [&](const core::net::ParsedUrl&, int) {
        if (next_status == 0) return FakeAnswer{};
        std::string body = next_status == 200 ? R"({"data":{"token":"rt","ws_path":"relay/dev-1"}})"
                                              : R"({"error":"bad token"})";
        return FakeAnswer{FakeAnswer::Kind::kHttp, test::http_reply(next_status, body)};
      });
  HttpClient client = client_over(transport);

  auto ticket = request_agent_relay_token(client, "http://127.0.0.1:8787/", token, "dev-1");
  EXPECT_EQ(dump(ticket), "ticket rt ws://127.0.0.1:8787/relay/dev-1");
  const std::string sent = transport->connects().at(0).script->written;
  EXPECT_TRUE(sent.starts_with("POST /v1/assistant/agent-relay/token HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("\r\nAuthorization: Bearer " + token + "\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"deviceId\":\"dev-1\"}")) << sent;

  next_status = 401;
  auto refused = request_agent_relay_token(client, "http://127.0.0.1:8787", token, "dev-1");
  EXPECT_EQ(
      dump(refused),
      "error API error 401 for http://127.0.0.1:8787/v1/assistant/agent-relay/token: bad token");
  next_status = 0;
  auto unreachable = request_agent_relay_token(client, "http://127.0.0.1:8787", token, "dev-1");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().to_string().starts_with("failed to reach 127.0.0.1: "))
      << dump(unreachable);
  EXPECT_EQ(dump(refused).find(token), std::string::npos);
  EXPECT_EQ(dump(unreachable).find(token), std::string::npos);
}

TEST(RelayConnection, OneTokenHeaderAndTheShortReadTimeOut) {
  test::FakeClock clock;
  bool refuse_upgrade = false;
  auto transport =
      std::make_shared<test::FakeRelayTransport>(clock, [&](const core::net::ParsedUrl&, int) {
        if (refuse_upgrade) return FakeAnswer{FakeAnswer::Kind::kHttp, test::http_reply(403, "no")};
        return FakeAnswer{FakeAnswer::Kind::kWebSocket, {}};
      });
  HttpClient client = client_over(transport);
  RelayTicket ticket{Secret(std::string("relay-token")), "ws://127.0.0.1:8787/relay/dev-1"};

  auto socket = connect_agent_relay(client, ticket);
  ASSERT_TRUE(socket) << socket.error();
  const auto connects = transport->connects();
  const auto& connect = connects.at(0);
  EXPECT_EQ(connect.url.path, "/relay/dev-1");
  const std::string& sent = connect.script->written;
  EXPECT_TRUE(sent.starts_with("GET /relay/dev-1 HTTP/1.1\r\n")) << sent;
  const std::string header = "\r\nX-Agent-Relay-Token: relay-token\r\n";
  ASSERT_NE(sent.find(header), std::string::npos) << sent;
  EXPECT_EQ(sent.find("X-Agent-Relay-Token", sent.find(header) + 3), std::string::npos)
      << "sent twice";
  EXPECT_EQ(sent.find("Authorization"), std::string::npos)
      << "the access token never goes to the relay";
  ASSERT_FALSE(connect.script->read_timeouts.empty());
  EXPECT_EQ(connect.script->read_timeouts.back(), std::chrono::milliseconds(200));

  refuse_upgrade = true;
  auto refused = connect_agent_relay(client, ticket);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "API error 403 for ws://127.0.0.1:8787/relay/dev-1: "
                                         "WebSocket upgrade was refused (expected 101)");
}

} // namespace
} // namespace lm::relay
