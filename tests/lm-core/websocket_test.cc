#include <set>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "lm-core/net/websocket.h"
#include "tests/support/scripted_stream.h"

namespace lm::core::net {
namespace {

using test::Script;

constexpr std::uint64_t kMiB64 = 64u << 20;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// A server frame: byte 0 as given, the shortest length form unless `long_form` forces 127.
std::string frame(std::uint8_t b0, std::string_view payload, bool masked = false,
                  bool long_form = false) {
  std::string out(1, static_cast<char>(b0));
  const std::uint64_t n = payload.size();
  const char mask_bit = masked ? '\x80' : '\0';
  if (long_form || n > 0xFFFF) {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  } else if (n >= 126) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(mask_bit | static_cast<char>(n));
  }
  std::string body(payload);
  if (masked) {
    const ws::MaskKey key = {0x11, 0x22, 0x33, 0x44};
    out.append(reinterpret_cast<const char*>(key.data()), 4);
    ws::apply_mask({reinterpret_cast<std::uint8_t*>(body.data()), body.size()}, key);
  }
  return out + body;
}

// The client's frames in `written`, unmasked: "op:payload" each; checks that every one is masked.
std::vector<std::string> client_frames(std::string_view written,
                                       std::vector<ws::MaskKey>* masks = nullptr) {
  std::vector<std::string> out;
  while (!written.empty()) {
    auto header = ws::decode_frame_header(as_bytes(written));
    EXPECT_TRUE(header && header->masked && header->fin && header->rsv == 0) << hex(written);
    if (!header || written.size() < header->header_bytes + header->length) return out;
    std::string payload(written.substr(header->header_bytes, header->length));
    ws::apply_mask({reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()}, header->mask);
    if (masks != nullptr) masks->push_back(header->mask);
    out.push_back(std::to_string(header->opcode) + ":" + payload);
    written.remove_prefix(header->header_bytes + header->length);
  }
  return out;
}

std::string dump(const CoreResult<WsMessage>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (auto* t = std::get_if<WsMessage::Text>(&r->value)) return "text:" + t->text;
  if (auto* b = std::get_if<WsMessage::Binary>(&r->value)) return "binary:" + hex(b->bytes);
  const auto& c = std::get<WsMessage::Close>(r->value);
  return "close:" + (c.code ? std::to_string(*c.code) : std::string("none")) + ":" + c.reason;
}

WebSocket socket_over(std::shared_ptr<Script> script, std::uint64_t max_frame = kMiB64,
                      std::uint64_t max_message = kMiB64) {
  return WebSocket(std::make_unique<test::ScriptedStream>(std::move(script)), max_frame,
                   max_message);
}

TEST(FrameHeader, Decode) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view want;
  };
  const Case kCases[] = {
      {"short text", "\x81\x05", "fin=1 rsv=0 op=1 mask=0 len=5 hdr=2"},
      {"rsv bits and no fin", std::string("\x71\x00", 2), "fin=0 rsv=7 op=1 mask=0 len=0 hdr=2"},
      {"16-bit length", std::string("\x82\x7e\x01\x00", 4),
       "fin=1 rsv=0 op=2 mask=0 len=256 hdr=4"},
      {"non-minimal 16-bit", std::string("\x82\x7e\x00\x05", 4),
       "fin=1 rsv=0 op=2 mask=0 len=5 hdr=4"},
      {"64-bit length, all bits", "\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff",
       "fin=1 rsv=0 op=2 mask=0 len=18446744073709551615 hdr=10"},
      {"masked", std::string("\x89\x82\x01\x02\x03\x04", 6), "fin=1 rsv=0 op=9 mask=1 len=2 hdr=6"},
      {"one byte", "\x81", "need more"},
      {"16-bit length cut", "\x81\x7e\x01", "need more"},
      {"64-bit length cut", std::string("\x81\x7f\x00\x00\x00", 5), "need more"},
      {"mask cut", "\x81\x81\x01\x02\x03", "need more"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto header = ws::decode_frame_header(as_bytes(c.bytes));
    EXPECT_EQ(header ? header->dump() : "need more", c.want);
  }
}

TEST(SendFrame, LengthFormsMaskAndPayload) {
  struct Case {
    std::size_t length;
    std::string_view want_prefix; // bytes 0 and 1 and the extended length, in hex
  };
  const Case kCases[] = {
      {0, "8180"},
      {125, "81fd"},
      {126, "81fe007e"},
      {65535, "81feffff"},
      {65536, "81ff0000000000010000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    auto script = std::make_shared<Script>();
    WebSocket socket = socket_over(script);
    std::string payload(c.length, 'p');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(socket.send_frame(ws::kText, payload));
    const std::size_t prefix = c.want_prefix.size() / 2;
    EXPECT_EQ(hex(script->written.substr(0, prefix)), c.want_prefix);
    EXPECT_EQ(script->written.size(), prefix + 4 + c.length); // a key even for an empty payload
    EXPECT_EQ(client_frames(script->written), std::vector<std::string>{"1:" + payload});
  }
}

TEST(SendFrame, EveryFrameDrawsANewMaskAndFlushesTls) {
  auto script = std::make_shared<Script>();
  script->tls = true;
  WebSocket socket = socket_over(script);
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(socket.send_frame(ws::kText, std::string_view("same payload")));
  std::vector<ws::MaskKey> masks;
  EXPECT_EQ(client_frames(script->written, &masks).size(), 8u);
  EXPECT_EQ(std::set<ws::MaskKey>(masks.begin(), masks.end()).size(), 8u);
  EXPECT_EQ(script->flushes, 8);
}

TEST(ReadMessage, Messages) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
    std::vector<std::string> want_written = {};
  };
  const std::string ping = frame(0x89, "pp");
  const Case kCases[] = {
      {"text", frame(0x81, "hello"), "text:hello"},
      {"masked server frame", frame(0x81, "hello", true), "text:hello"},
      {"rsv bits ignored", frame(0xF1, "hi"), "text:hi"},
      {"binary", frame(0x82, "\x01\x02"), "binary:0102"},
      {"16-bit form", frame(0x81, std::string(300, 'x')), "text:" + std::string(300, 'x')},
      {"non-minimal 64-bit form", frame(0x81, "abc", false, true), "text:abc"},
      {"fragments with a ping between",
       frame(0x01, "hel") + ping + frame(0x00, "lo ") + frame(0x80, "world"),
       "text:hello world",
       {"10:pp"}},
      {"character split across fragments", frame(0x01, "\xc3") + frame(0x80, "\xa9"),
       "text:\xc3\xa9"},
      {"pong ignored", frame(0x8A, "x") + frame(0x81, "t"), "text:t"},
      {"continuation first", frame(0x80, "x"), "error: websocket continuation without start frame"},
      {"new start discards unfinished", frame(0x01, "lost") + frame(0x82, "\x07"), "binary:07"},
      {"invalid text", frame(0x81, "\xff"), "error: websocket text frame was not valid UTF-8"},
      {"invalid bytes as binary", frame(0x82, "\xff"), "binary:ff"},
      {"close with reason",
       frame(0x88, "\x03\xe8"
                   "bye"),
       "close:1000:bye",
       {"8:\x03\xe8"}},
      {"close with invalid reason",
       frame(0x88, "\x03\xe8\xff"),
       "close:1000:\xEF\xBF\xBD",
       {"8:\x03\xe8"}},
      {"close empty", frame(0x88, ""), "close:none:", {"8:\x03\xe8"}},
      {"close one byte", frame(0x88, "\x01"), "close:none:", {"8:\x03\xe8"}},
      {"close 4000", frame(0x88, "\x0f\xa0"), "close:4000:", {"8:\x0f\xa0"}},
      {"close inside fragments",
       frame(0x01, "a") + frame(0x88, "\x03\xe8"),
       "close:1000:",
       {"8:\x03\xe8"}},
      {"opcode 3", frame(0x83, ""), "error: unknown websocket opcode 0x3"},
      {"opcode b", frame(0x8B, ""), "error: unknown websocket opcode 0xb"},
      {"end of stream", "", "error: failed to reach websocket: failed to fill whole buffer"},
      {"end inside a frame", frame(0x81, "hello").substr(0, 4),
       "error: failed to reach websocket: failed to fill whole buffer"},
      {"2^63 length", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       "error: websocket frame of 9223372036854775808 bytes exceeds cap 67108864"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::size_t max_read : {std::size_t{1}, SIZE_MAX}) {
      auto script = std::make_shared<Script>();
      script->send(c.input);
      script->max_read = max_read;
      WebSocket socket = socket_over(script);
      EXPECT_EQ(dump(socket.read_message()), c.want);
      EXPECT_EQ(client_frames(script->written), c.want_written);
    }
  }
}

TEST(ReadMessage, FrameAndMessageCaps) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  const Case kCases[] = {
      {"frame at the cap", frame(0x82, std::string(200, 'a')),
       "binary:" + hex(std::string(200, 'a'))},
      {"one byte over, 16-bit form", frame(0x82, std::string(201, 'a')),
       "error: websocket frame of 201 bytes exceeds cap 200"},
      {"one byte over, 64-bit form", frame(0x82, std::string(201, 'a'), false, true),
       "error: websocket frame of 201 bytes exceeds cap 200"},
      {"ping over the frame cap", frame(0x89, std::string(201, 'a')),
       "error: websocket frame of 201 bytes exceeds cap 200"},
      {"message at its cap",
       frame(0x01, std::string(200, 'a')) + frame(0x00, std::string(100, 'b')) + frame(0x80, ""),
       "text:" + std::string(200, 'a') + std::string(100, 'b')},
      {"message over its cap",
       frame(0x01, std::string(200, 'a')) + frame(0x00, std::string(100, 'b')) + frame(0x80, "c"),
       "error: websocket message of more than 300 bytes exceeds cap"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    script->send(c.input);
    WebSocket socket = socket_over(script, 200, 300);
    EXPECT_EQ(dump(socket.read_message()), c.want);
  }
}

TEST(ReadMessage, TimeOutAnywhereResumesTheFrameAndTheMessage) {
  const std::string stream = frame(0x01, "frag") + frame(0x89, "pi") +
                             frame(0x80, std::string(300, 'm')) + frame(0x81, "next", true);
  const std::vector<std::string> want = {"text:frag" + std::string(300, 'm'), "text:next"};
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto script = std::make_shared<Script>();
    script->send(stream.substr(0, cut)).send_time_out().send(stream.substr(cut));
    script->max_read = 7;
    WebSocket socket = socket_over(script);
    std::vector<std::string> got;
    int time_outs = 0;
    while (got.size() < want.size()) {
      auto message = socket.read_message();
      if (!message && message.error().io_error() != nullptr &&
          message.error().io_error()->kind == IoErrorKind::kWouldBlock) {
        ASSERT_EQ(++time_outs, 1);
        continue;
      }
      got.push_back(dump(message));
      if (!message) break;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(time_outs, 1);
    EXPECT_EQ(client_frames(script->written), std::vector<std::string>{"10:pi"});
  }
}

TEST(RecvText, Outcomes) {
  struct Case {
    std::string_view name;
    std::function<void(Script&)> script;
    RecvOutcome::Kind want;
    std::string_view text = "";
  };
  const Case kCases[] = {
      {"text", [](Script& s) { s.send(frame(0x81, "t")); }, RecvOutcome::Kind::kText, "t"},
      {"binary holding UTF-8", [](Script& s) { s.send(frame(0x82, "\xc3\xa9")); },
       RecvOutcome::Kind::kText, "\xc3\xa9"},
      {"binary not UTF-8", [](Script& s) { s.send(frame(0x82, "\xff")); },
       RecvOutcome::Kind::kIdle},
      {"would block", [](Script& s) { s.send_time_out(); }, RecvOutcome::Kind::kIdle},
      {"timed out",
       [](Script& s) {
         s.send_error(IoError{IoErrorKind::kTimedOut, "t", 110});
       },
       RecvOutcome::Kind::kIdle},
      {"close", [](Script& s) { s.send(frame(0x88, "")); }, RecvOutcome::Kind::kClosed},
      {"end of stream", [](Script&) {}, RecvOutcome::Kind::kClosed},
      {"reset", [](Script& s) { s.send_error(IoError::make(IoErrorKind::kConnectionReset, "r")); },
       RecvOutcome::Kind::kClosed},
      {"text not UTF-8", [](Script& s) { s.send(frame(0x81, "\xff")); },
       RecvOutcome::Kind::kClosed},
      {"unknown opcode", [](Script& s) { s.send(frame(0x83, "")); }, RecvOutcome::Kind::kClosed},
      {"pong fails",
       [](Script& s) {
         s.send(frame(0x89, ""));
         s.fail_at = 1;
       },
       RecvOutcome::Kind::kClosed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    c.script(*script);
    WebSocket socket = socket_over(script);
    RecvOutcome outcome = socket.recv_text();
    EXPECT_EQ(outcome.kind, c.want);
    EXPECT_EQ(outcome.text, c.text);
  }
}

TEST(Close, OnceAndOnlyOnce) {
  auto script = std::make_shared<Script>();
  WebSocket socket = socket_over(script);
  ASSERT_TRUE(socket.close(std::nullopt, "reason not sent"));
  ASSERT_TRUE(socket.close(1000, "again"));
  EXPECT_EQ(client_frames(script->written), std::vector<std::string>{"8:"});
  // A Close received after close() is not echoed; sending data still works.
  script->send(frame(0x88, "\x03\xe8"));
  EXPECT_EQ(dump(socket.read_message()), "close:1000:");
  ASSERT_TRUE(socket.send_frame(ws::kText, std::string_view("x")));
  EXPECT_EQ(client_frames(script->written), (std::vector<std::string>{"8:", "1:x"}));

  // A second received Close is not echoed either.
  script = std::make_shared<Script>();
  script
      ->send(frame(0x88, "\x0f\xa0"
                         "a"))
      .send(frame(0x88, ""));
  WebSocket other = socket_over(script);
  EXPECT_EQ(dump(other.read_message()), "close:4000:a");
  EXPECT_EQ(dump(other.read_message()), "close:none:");
  EXPECT_EQ(client_frames(script->written), std::vector<std::string>{"8:\x0f\xa0"});

  // The close flag stays set when the write fails.
  script = std::make_shared<Script>();
  script->fail_at = 0;
  WebSocket failing = socket_over(script);
  auto closed = failing.close(1000, "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "failed to reach websocket: scripted failure");
  EXPECT_TRUE(failing.close_sent());
  EXPECT_TRUE(failing.close(1000, ""));
}

// ---- the opening handshake ----

std::string request_key(std::string_view written) {
  const std::string_view marker = "Sec-WebSocket-Key: ";
  const std::size_t at = written.find(marker);
  if (at == std::string_view::npos) return {};
  return std::string(written.substr(at + marker.size(), 24));
}

// A scripted server that answers the Upgrade request once it is complete.
std::shared_ptr<Script>
handshake_server(std::function<std::string(const std::string& accept)> reply) {
  auto script = std::make_shared<Script>();
  script->on_write = [reply, answered = false](Script& s) mutable {
    if (answered || s.written.find("\r\n\r\n") == std::string::npos) return;
    answered = true;
    s.send(reply(websocket_accept(request_key(s.written))));
  };
  return script;
}

HttpClient client_for(std::shared_ptr<Script> script) {
  auto client = HttpClient::create(
      {.transport = std::make_shared<test::ScriptedTransport>(std::move(script))});
  EXPECT_TRUE(client);
  return *client;
}

TEST(WebSocketAccept, KnownValue) {
  // The example key of RFC 6455 section 1.3.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(ConnectWebSocket, RequestLinesAndFirstFrameInTheSameRead) {
  auto script = handshake_server([](const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nsec-websocket-ACCEPT: \t" + accept + " \r\n\r\n" +
           frame(0x81, "first");
  });
  script->tls = true;
  HttpClient client = client_for(script);
  auto socket =
      connect_websocket(client, "wss://relay.example:8443/r?x=1", {{"X-Agent-Relay-Token", "tok"}});
  ASSERT_TRUE(socket) << socket.error();
  const std::string key = request_key(script->written);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(script->written,
            "GET /r?x=1 HTTP/1.1\r\nHost: relay.example:8443\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\n"
            "Sec-WebSocket-Key: " +
                key +
                "\r\nSec-WebSocket-Version: 13\r\n"
                "User-Agent: loamstead-cli/0.1.0\r\nX-Agent-Relay-Token: tok\r\n\r\n");
  EXPECT_EQ(script->flushes, 1);
  EXPECT_EQ(script->read_timeouts,
            std::vector<std::chrono::nanoseconds>{std::chrono::seconds(120)});
  EXPECT_EQ(dump(socket->read_message()), "text:first");
}

TEST(ConnectWebSocket, HandshakeOutcomes) {
  struct Case {
    std::string_view name;
    std::function<std::string(const std::string&)> reply;
    std::string_view want;
  };
  const Case kCases[] = {
      {"no upgrade or connection header needed",
       [](const std::string& a) {
         return "HTTP/1.1 101 X\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n";
       },
       "ok"},
      {"first of two accept headers decides",
       [](const std::string& a) {
         return "HTTP/1.1 101 X\r\nSEC-WEBSOCKET-ACCEPT: " + a +
                "\r\nSec-WebSocket-Accept: x\r\n\r\n";
       },
       "ok"},
      {"200",
       [](const std::string& a) {
         return "HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n";
       },
       "API error 200 for ws://h/: WebSocket upgrade was refused (expected 101)"},
      {"missing accept", [](const std::string&) { return std::string("HTTP/1.1 101 X\r\n\r\n"); },
       "WebSocket handshake failed: Sec-WebSocket-Accept mismatch (got None)"},
      {"accept differs in case",
       [](const std::string& a) {
         return "HTTP/1.1 101 X\r\nSec-WebSocket-Accept: " + ascii::lowered(a) + "\r\n\r\n";
       },
       "mismatch"},
      {"accept with quote and backslash",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 X\r\nSec-WebSocket-Accept: a\"b\\c\r\n\r\n");
       },
       "WebSocket handshake failed: Sec-WebSocket-Accept mismatch (got Some(\"a\\\"b\\\\c\"))"},
      {"cut head", [](const std::string&) { return std::string("HTTP/1.1 101 X\r\n"); },
       "invalid response from h: connection closed before headers completed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto script = handshake_server(c.reply);
    HttpClient client = client_for(script);
    auto socket = connect_websocket(client, "ws://h/", {});
    std::string got = socket ? "ok" : socket.error().to_string();
    if (c.want == "mismatch") {
      EXPECT_EQ(
          got.rfind("WebSocket handshake failed: Sec-WebSocket-Accept mismatch (got Some(\"", 0),
          0u)
          << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(script->flushes, 0); // a plain stream needs no flush
  }
}

TEST(ConnectWebSocket, RefusedBeforeAnyConnection) {
  auto script = std::make_shared<Script>();
  HttpClient client = client_for(script);
  struct Case {
    std::string_view url;
    HeaderList headers;
    std::string_view want;
  };
  const Case kCases[] = {
      {"https://h/", {}, "connect_websocket requires a ws:// or wss:// URL"},
      {"http://h/", {}, "connect_websocket requires a ws:// or wss:// URL"},
      {"wss://", {}, "invalid URL (empty host): wss://"},
      {"wss://h/",
       {{"X-Agent-Relay-Token", "t\r\nHost: evil"}},
       "invalid request: control character in the value of header X-Agent-Relay-Token"},
      {"wss://h/a\r\nX: y",
       {},
       "invalid request: control character or blank in the request target"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto socket = connect_websocket(client, c.url, c.headers);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().to_string(), c.want);
  }
  EXPECT_EQ(script->connects, 0);
}

TEST(ConnectWebSocket, EveryAttemptDrawsANewKey) {
  std::set<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    auto script =
        handshake_server([](const std::string&) { return std::string("HTTP/1.1 503 X\r\n\r\n"); });
    HttpClient client = client_for(script);
    EXPECT_FALSE(connect_websocket(client, "ws://h/", {}));
    keys.insert(request_key(script->written));
  }
  EXPECT_EQ(keys.size(), 4u);
}

TEST(ConnectWebSocket, FailureInjectionAtEveryOperation) {
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 1000) << "never succeeded";
    auto script = handshake_server([](const std::string& accept) {
      return "HTTP/1.1 101 X\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n" + frame(0x01, "a") +
             frame(0x89, "p") + frame(0x80, "b");
    });
    script->tls = true;
    script->max_read = 3;
    script->fail_at = n;
    HttpClient client = client_for(script);
    CoreResult<WsMessage> message = core_fail(CoreError::other("unset"));
    if (auto socket = connect_websocket(client, "wss://h/", {})) {
      message = socket->read_message();
    } else {
      message = core_fail(socket.error());
    }
    if (script->operations <= n) {
      EXPECT_EQ(dump(message), "text:ab");
      break;
    }
    ASSERT_FALSE(message) << "false success with failure at operation " << n;
    EXPECT_NE(message.error().to_string().find("scripted failure"), std::string::npos)
        << message.error();
  }
}

} // namespace
} // namespace lm::core::net
