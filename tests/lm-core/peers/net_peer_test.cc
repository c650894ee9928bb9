// The client against real peers on loopback: a Python process with plain and TLS HTTP servers
// (a test CA made at test time, a wrong-host and a self-signed certificate), python3-websockets
// servers and a hand-made WebSocket server that splits a frame across time.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "base/json/json.h"
#include "lm-core/net/conn.h"
#include "lm-core/net/http.h"
#include "lm-core/net/websocket.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_support.h"

namespace lm::core::net {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class NetPeers : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certs_ = new test::TempDir();
    peers_ = new test::PeerProcess(
        {"/usr/bin/python3", test::fixture_path("net/peers.py").string(), certs_->path().string()});
    ASSERT_TRUE(peers_->running());
    auto line = peers_->read_line(30s);
    ASSERT_TRUE(line) << "the peers did not start";
    auto ports = json::parse_relaxed(*line);
    ASSERT_TRUE(ports) << *line;
    ports_ = new json::Generic(std::move(*ports));
    ca_pem_ = new std::string(read_file(certs_->path() / "ca.pem"));
  }
  static void TearDownTestSuite() {
    delete peers_;
    delete certs_;
    delete ports_;
    delete ca_pem_;
  }

  static std::string url(std::string_view scheme, std::string_view server, std::string_view path,
                         std::string_view host = "127.0.0.1") {
    return std::string(scheme) + "://" + std::string(host) + ":" +
           std::to_string(ports_->at(std::string(server)).get<int>()) + std::string(path);
  }
  static HttpClient trusting_client() {
    auto client = HttpClient::create({.extra_trust_anchors_pem = *ca_pem_});
    EXPECT_TRUE(client) << client.error();
    return *client;
  }

  static test::TempDir* certs_;
  static test::PeerProcess* peers_;
  static json::Generic* ports_;
  static std::string* ca_pem_;
};
test::TempDir* NetPeers::certs_ = nullptr;
test::PeerProcess* NetPeers::peers_ = nullptr;
json::Generic* NetPeers::ports_ = nullptr;
std::string* NetPeers::ca_pem_ = nullptr;

std::string show(const CoreResult<HttpResponse>& r) {
  if (!r) return "error: " + r.error().to_string();
  return std::to_string(r->status) + " " + std::to_string(r->body.size()) + " bytes";
}

TEST_F(NetPeers, HttpBodiesOverPlainAndTls) {
  const HttpClient client = trusting_client();
  for (std::string_view scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const std::string server = scheme == "http" ? "http" : "https";
    auto length =
        request(client, url(scheme, server, "/len/100000"), HttpRequest(HttpMethod::kGet));
    ASSERT_TRUE(length) << length.error();
    EXPECT_EQ(length->body, pattern(100000));

    auto chunked =
        request(client, url(scheme, server, "/chunked/100000/4093"), HttpRequest(HttpMethod::kGet));
    ASSERT_TRUE(chunked) << chunked.error();
    EXPECT_EQ(chunked->body, pattern(100000));

    // Ends at the close; over TLS the server closes without close_notify.
    auto to_close = request(client, url(scheme, server, "/close"), HttpRequest(HttpMethod::kGet));
    ASSERT_TRUE(to_close) << to_close.error();
    EXPECT_EQ(to_close->body, "until close");

    auto missing = request(client, url(scheme, server, "/nothing"), HttpRequest(HttpMethod::kGet));
    EXPECT_EQ(show(missing), "404 9 bytes");

    auto cap = request(client, url(scheme, server, "/len/16777216"), HttpRequest(HttpMethod::kGet));
    EXPECT_EQ(show(cap), "200 16777216 bytes");
    auto over =
        request(client, url(scheme, server, "/len/16777217"), HttpRequest(HttpMethod::kGet));
    EXPECT_EQ(
        show(over),
        "error: invalid response from 127.0.0.1: response body exceeds the cap of 16777216 bytes");
  }
}

TEST_F(NetPeers, ReplyEndsAtContentLengthWhileTheServerKeepsTheConnection) {
  const auto start = std::chrono::steady_clock::now();
  auto held =
      request(trusting_client(), url("http", "http", "/hold"), HttpRequest(HttpMethod::kGet));
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->body, "hello");
  // The server holds the connection for 20 s; the reply must not wait for that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(NetPeers, PostArrivesAsEncoded) {
  auto echoed = request(trusting_client(), url("https", "https", "/echo/p?q=1", "localhost"),
                        HttpRequest(HttpMethod::kPost)
                            .header("Authorization", "Bearer t")
                            .json(json::Value{{"a", 1}}));
  ASSERT_TRUE(echoed) << echoed.error();
  const std::string port = std::to_string(ports_->at("https").get<int>());
  EXPECT_EQ(echoed->body,
            "POST /echo/p?q=1 HTTP/1.1\r\nHost: localhost:" + port +
                "\r\nUser-Agent: loamstead-cli/0.1.0\r\nAccept: */*\r\nConnection: close\r\n"
                "Authorization: Bearer t\r\nContent-Type: application/json\r\nContent-Length: "
                "7\r\n\r\n{\"a\":1}");
}

TEST_F(NetPeers, CertificatesThatMustBeRefused) {
  struct Case {
    std::string_view name;
    bool trust_test_ca;
    std::string_view server;
    std::string_view host;
    std::string_view want; // part of the error text
  };
  const Case kCases[] = {
      {"test CA not trusted by default", false, "https", "127.0.0.1",
       "unable to get local issuer certificate"},
      {"wrong host, IP address", true, "https_wrong_host", "127.0.0.1", "IP address mismatch"},
      {"wrong host, DNS name", true, "https_wrong_host", "localhost", "hostname mismatch"},
      {"self-signed", true, "https_self_signed", "localhost", "self-signed certificate"},
      // The names only in the subject's common names, no subjectAltName: never a match.
      {"common name only, DNS name", true, "https_cn_only", "localhost", "hostname mismatch"},
      {"common name only, IP address", true, "https_cn_only", "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HttpClient client = c.trust_test_ca ? trusting_client() : HttpClient();
    auto response =
        request(client, url("https", c.server, "/len/5", c.host), HttpRequest(HttpMethod::kGet));
    ASSERT_FALSE(response);
    const auto* unreachable = response.error().get_if<CoreError::Unreachable>();
    ASSERT_NE(unreachable, nullptr) << response.error();
    EXPECT_EQ(unreachable->target, c.host);
    EXPECT_NE(response.error().to_string().find(c.want), std::string::npos) << response.error();

    // The same failure through connect_websocket.
    auto socket = connect_websocket(client, url("wss", c.server, "/", c.host), {});
    ASSERT_FALSE(socket);
    EXPECT_NE(socket.error().to_string().find(c.want), std::string::npos) << socket.error();
  }
}

// Every client shares the decoded built-in roots: clients made on many threads at once verify
// against them concurrently, and an extra anchor given to some never becomes trusted by the others.
TEST_F(NetPeers, TheSharedRootsStayTheSameForEveryClient) {
  std::vector<std::thread> threads;
  std::atomic<int> trusted_ok{0}, default_refused{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const bool trusting = (t + i) % 2 == 0;
        const HttpClient client = trusting ? trusting_client() : HttpClient();
        auto response =
            request(client, url("https", "https", "/len/5"), HttpRequest(HttpMethod::kGet));
        if (trusting && response && response->body.size() == 5) ++trusted_ok;
        if (!trusting && !response &&
            response.error().to_string().find("unable to get local issuer certificate") !=
                std::string::npos)
          ++default_refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(trusted_ok.load(), 16);
  EXPECT_EQ(default_refused.load(), 16);
  // And after all of them, a new default client still refuses the test CA.
  auto response =
      request(HttpClient(), url("https", "https", "/len/5"), HttpRequest(HttpMethod::kGet));
  ASSERT_FALSE(response);
}

TEST_F(NetPeers, CertificateNamesAreMatchedInTheSubjectAltNames) {
  const HttpClient client = trusting_client();
  for (std::string_view host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto response =
        request(client, url("https", "https", "/len/5", host), HttpRequest(HttpMethod::kGet));
    EXPECT_EQ(show(response), "200 5 bytes");
  }
}

TEST_F(NetPeers, TlsHandshakeRunsOnFirstUseAndUnexpectedEndIsItsOwnKind) {
  auto tls = make_tls_config(*ca_pem_);
  ASSERT_TRUE(tls) << tls.error();
  auto parsed = parse_url(url("https", "https_self_signed", "/close"));
  auto refused = open_stream(*tls, *parsed, 5s, 5s);
  ASSERT_TRUE(refused) << refused.error(); // no record exchanged yet
  auto write = write_all(**refused, as_bytes("GET /close HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().message.find("self-signed certificate"), std::string::npos)
      << write.error();

  parsed = parse_url(url("https", "https", "/close"));
  auto stream = open_stream(*tls, *parsed, 5s, 5s);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(write_all(**stream, as_bytes("GET /close HTTP/1.1\r\n\r\n")));
  std::string received;
  IoResult<std::size_t> got = 0;
  do {
    std::uint8_t buffer[256];
    got = (*stream)->read(buffer);
    if (got) received.append(reinterpret_cast<char*>(buffer), *got);
  } while (got && *got > 0);
  ASSERT_FALSE(got) << "a TLS peer that closes without close_notify must not look like a clean end";
  EXPECT_EQ(got.error().kind, IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(received, "HTTP/1.1 200 OK\r\n\r\nuntil close");
}

// A port with nothing listening: bound, then closed.
std::uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(NetPeers, AddressesTriedInOrder) {
  const std::uint16_t dead = closed_port();
  auto refused = request(trusting_client(), "http://127.0.0.1:" + std::to_string(dead) + "/",
                         HttpRequest(HttpMethod::kGet));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().io_error()->kind, IoErrorKind::kConnectionRefused);
  EXPECT_EQ(refused.error().to_string().rfind("failed to reach 127.0.0.1: Connection refused", 0),
            0u)
      << refused.error();

  auto dead_address = resolve("127.0.0.1", dead);
  auto live_address =
      resolve("127.0.0.1", static_cast<std::uint16_t>(ports_->at("http").get<int>()));
  auto dead_v6 = resolve("::1", closed_port());
  ASSERT_TRUE(dead_address && live_address && dead_v6);
  EXPECT_EQ((*dead_v6)[0].to_string().rfind("[::1]:", 0), 0u);

  auto second_wins = connect_first({(*dead_address)[0], (*live_address)[0]}, 5s);
  EXPECT_TRUE(second_wins) << second_wins.error();

  // With every address failing, the last failure is the one reported.
  SocketAddress bad_family = (*dead_address)[0];
  bad_family.storage.ss_family = AF_UNIX;
  auto last = connect_first({(*dead_address)[0], bad_family}, 5s);
  ASSERT_FALSE(last);
  EXPECT_NE(last.error().kind, IoErrorKind::kConnectionRefused) << last.error();

  auto none = connect_first({}, 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no addresses resolved");
}

CoreResult<WebSocket> connect(const HttpClient& client, const std::string& target,
                              const HeaderList& headers = {}) {
  return connect_websocket(client, target, headers);
}

TEST_F(NetPeers, WebSocketMessages) {
  const HttpClient client = trusting_client();
  for (std::string_view scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    const std::string server(scheme);
    auto echo = connect(client, url(scheme, server, "/echo"));
    ASSERT_TRUE(echo) << echo.error();
    const std::string big(200000, 'b');
    for (const std::string& text : {std::string("hello"), std::string(), big}) {
      ASSERT_TRUE(echo->send_frame(ws::kText, text));
      const RecvOutcome back = echo->recv_text();
      ASSERT_EQ(back.kind, RecvOutcome::Kind::kText);
      EXPECT_EQ(back.text, text);
    }
    ASSERT_TRUE(echo->send_frame(ws::kBinary, std::string_view("\xc3\xa9")));
    EXPECT_EQ(echo->recv_text().text, "\xc3\xa9");

    auto fragmented = connect(client, url(scheme, server, "/fragmented"));
    ASSERT_TRUE(fragmented) << fragmented.error();
    EXPECT_EQ(fragmented->recv_text().text, "fragmented mess\xc3\xa9ge");

    // The server sends a ping and answers only once our pong arrived.
    auto ping = connect(client, url(scheme, server, "/ping"));
    ASSERT_TRUE(ping) << ping.error();
    EXPECT_EQ(ping->recv_text().text, "pong received");

    auto binary = connect(client, url(scheme, server, "/binary"));
    ASSERT_TRUE(binary) << binary.error();
    EXPECT_EQ(binary->recv_text().kind, RecvOutcome::Kind::kIdle); // not UTF-8: dropped
    EXPECT_EQ(binary->recv_text().text, "valid utf-8");
    EXPECT_EQ(binary->recv_text().text, "after");

    auto token =
        connect(client, url(scheme, server, "/token"), {{"X-Agent-Relay-Token", "tok-123"}});
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->recv_text().text, "tok-123");
  }
}

TEST_F(NetPeers, WebSocketCloseIsEchoed) {
  {
    auto socket = connect(trusting_client(), url("ws", "ws", "/close"));
    ASSERT_TRUE(socket) << socket.error();
    auto message = socket->read_message();
    ASSERT_TRUE(message) << message.error();
    const auto* close = std::get_if<WsMessage::Close>(&message->value);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->code, 4000);
    EXPECT_EQ(close->reason, "bye");
    EXPECT_EQ(socket->recv_text().kind, RecvOutcome::Kind::kClosed); // the server half-closed
  } // dropping the socket closes it; the server then finishes its close
  EXPECT_EQ(peers_->read_line(10s), "close-rcvd 4000");
}

TEST_F(NetPeers, OversizedFrameIsRefusedBeforeItsPayload) {
  auto socket = connect(trusting_client(), url("ws", "ws", "/oversized"));
  ASSERT_TRUE(socket) << socket.error();
  auto message = socket->read_message();
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().to_string(), "websocket frame of 67108865 bytes exceeds cap 67108864");
}

TEST_F(NetPeers, IdleAfterTheReadTimeOutAndFramesResumeAcrossIt) {
  const HttpClient client = trusting_client();
  auto echo = connect(client, url("wss", "wss", "/echo"));
  ASSERT_TRUE(echo) << echo.error();
  ASSERT_TRUE(echo->set_read_timeout(200ms));
  auto zero = echo->set_read_timeout(0ns);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(echo->recv_text().kind, RecvOutcome::Kind::kIdle); // the 200 ms time-out stayed
  ASSERT_TRUE(echo->send_frame(ws::kText, std::string_view("still open")));
  EXPECT_EQ(echo->recv_text().text, "still open");

  // The frame arrives in three parts 300 ms apart; each time-out is idle, framing survives.
  auto split = connect(client, url("ws", "rawws", "/"));
  ASSERT_TRUE(split) << split.error();
  ASSERT_TRUE(split->set_read_timeout(200ms));
  int idles = 0;
  RecvOutcome outcome;
  while ((outcome = split->recv_text()).kind == RecvOutcome::Kind::kIdle) ASSERT_LT(++idles, 50);
  EXPECT_EQ(outcome.kind, RecvOutcome::Kind::kText);
  EXPECT_EQ(outcome.text, std::string(300, 'x'));
  EXPECT_GE(idles, 2);
}

TEST_F(NetPeers, HeadAndFirstBytesInOneSegment) {
  const HttpClient client = trusting_client();
  for (std::string_view scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto socket = connect(client, url(scheme, scheme == "ws" ? "rawws" : "rawwss", "/together"));
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_EQ(socket->recv_text().text, std::string(300, 'x'));
    EXPECT_EQ(socket->recv_text().text, "after");
  }
  // A head and its whole body in one send, for the three body forms.
  for (std::string_view scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    for (std::string_view path : {"/len/7", "/chunked/7/3", "/close", "/nothing"}) {
      SCOPED_TRACE(path);
      auto response = request(client, url(scheme, scheme, path), HttpRequest(HttpMethod::kGet));
      ASSERT_TRUE(response) << response.error();
      const std::string want = path == "/close"     ? "until close"
                               : path == "/nothing" ? "not found"
                                                    : pattern(7);
      EXPECT_EQ(response->body, want);
    }
  }
}

TEST_F(NetPeers, UpgradeRefusedByAPlainHttpServer) {
  auto socket = connect(trusting_client(), url("ws", "http", "/nothing"));
  ASSERT_FALSE(socket);
  const auto* api = socket.error().get_if<CoreError::Api>();
  ASSERT_NE(api, nullptr) << socket.error();
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(api->url, url("ws", "http", "/nothing"));
}

HttpClient client_with_timeouts(std::chrono::milliseconds timeout, const std::string& ca_pem) {
  HttpClientSettings settings;
  settings.request_timeout = timeout;
  settings.websocket_timeout = timeout;
  auto client = HttpClient::create({.extra_trust_anchors_pem = ca_pem, .settings = settings});
  EXPECT_TRUE(client) << client.error();
  return *client;
}

// Whether `error` says that a wait on the connection ran out (a deadline or a stop).
bool timed_out(const CoreError& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind == IoErrorKind::kTimedOut;
}

TEST_F(NetPeers, ATricklingPeerCannotStretchAnExchangePastItsDeadline) {
  // One byte every 100 ms: each read gets something long before a per-read time-out would end it.
  const HttpClient client = client_with_timeouts(1000ms, *ca_pem_);
  for (std::string_view scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    auto began = std::chrono::steady_clock::now();
    auto got = request(client, url(scheme, scheme, "/trickle/100"), HttpRequest(HttpMethod::kPost));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(got);
    EXPECT_TRUE(timed_out(got.error())) << got.error();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
  }
  for (std::string_view scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    const std::string server = scheme == "ws" ? "rawws" : "rawwss";
    auto began = std::chrono::steady_clock::now();
    auto socket = connect_websocket(client, url(scheme, server, "/trickle"), {});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(socket);
    EXPECT_TRUE(timed_out(socket.error())) << socket.error();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
  }
}

TEST_F(NetPeers, AStopEndsAWaitOnTheNetworkAtOnce) {
  const HttpClient client = trusting_client(); // the default 30 s and 120 s
  auto stop_soon = [](std::atomic<bool>& flag) {
    return std::thread([&flag] {
      std::this_thread::sleep_for(300ms);
      flag = true;
    });
  };
  for (std::string_view scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    std::atomic<bool> stop{false};
    std::thread stopper = stop_soon(stop);
    auto began = std::chrono::steady_clock::now();
    auto got =
        request(client, url(scheme, scheme, "/trickle/100"), HttpRequest(HttpMethod::kPost), &stop);
    const auto took = std::chrono::steady_clock::now() - began;
    stopper.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(timed_out(got.error())) << got.error();
    EXPECT_LT(took, 5s);
  }
  for (std::string_view scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    const std::string server = scheme == "ws" ? "rawws" : "rawwss";
    std::atomic<bool> stop{false};
    std::thread stopper = stop_soon(stop);
    auto began = std::chrono::steady_clock::now();
    auto socket = connect_websocket(client, url(scheme, server, "/trickle"), {}, &stop);
    const auto took = std::chrono::steady_clock::now() - began;
    stopper.join();
    ASSERT_FALSE(socket);
    EXPECT_TRUE(timed_out(socket.error())) << socket.error();
    EXPECT_LT(took, 5s);
  }
}

TEST_F(NetPeers, SendsQueueForAPeerThatDoesNotReadAndAStopEndsTheWait) {
  const HttpClient client = trusting_client();
  for (std::string_view scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    const std::string server = scheme == "ws" ? "rawws" : "rawwss";
    std::atomic<bool> stop{false};
    auto socket = connect_websocket(client, url(scheme, server, "/sink"), {}, &stop);
    ASSERT_TRUE(socket) << socket.error();
    socket->set_send_now(true);
    const std::string chunk(64 * 1024, 'q');
    auto began = std::chrono::steady_clock::now();
    // The connection's buffers fill; after that every frame waits in the queue, and no send
    // waits for the peer.
    std::size_t sent = 0;
    while (socket->pending_send_bytes() < (std::size_t{4} << 20)) {
      ASSERT_TRUE(socket->send_frame(ws::kText, chunk));
      ASSERT_LT(++sent, 2000U) << "the peer's buffers took everything";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    const std::size_t pending = socket->pending_send_bytes();
    ASSERT_TRUE(socket->flush_pending(false));
    EXPECT_GE(socket->pending_send_bytes(), pending - chunk.size()) << "nothing went out";
    // A wait for the connection to take it all ends soon after a stop.
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(300ms);
      stop = true;
    });
    began = std::chrono::steady_clock::now();
    auto flushed = socket->flush_pending(true);
    stopper.join();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().kind, IoErrorKind::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }
}

} // namespace
} // namespace lm::core::net
