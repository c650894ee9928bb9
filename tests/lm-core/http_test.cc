#include <gtest/gtest.h>

#include "lm-core/net/chunked.h"
#include "lm-core/net/http.h"
#include "tests/support/scripted_stream.h"
#include "tests/support/test_support.h"

namespace lm::core::net {
namespace {

using test::Script;
using test::ScriptedStream;

constexpr std::uint64_t kCap = 16u << 20;

ParsedUrl url_of(std::string_view text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : ParsedUrl{};
}

std::string dump(const CoreResult<HttpResponse>& r) {
  if (!r) return "error: " + r.error().to_string();
  return std::to_string(r->status) + " body=" + r->body;
}

// Everything the stream still holds: bytes a reader put back, then what the peer has not sent yet.
std::string drain(ByteStream& stream) {
  std::string out;
  for (;;) {
    std::uint8_t buffer[7];
    auto got = stream.read(buffer);
    if (!got || *got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

// One exchange against a scripted reply.
CoreResult<HttpResponse> exchange(std::shared_ptr<Script> script, std::uint64_t cap = kCap) {
  ScriptedStream stream(script);
  return perform_request(stream, url_of("http://h/x"), HttpRequest(HttpMethod::kGet), "ua", cap);
}
CoreResult<HttpResponse> exchange(std::string reply, std::size_t max_read = SIZE_MAX) {
  auto script = std::make_shared<Script>();
  script->send(std::move(reply));
  script->max_read = max_read;
  return exchange(script);
}

TEST(EncodeRequest, Lines) {
  struct Case {
    std::string_view name;
    std::string_view url;
    HttpRequest req;
    std::string_view want;
  };
  const Case kCases[] = {
      {"plain get", "http://h/x", HttpRequest(HttpMethod::kGet),
       "GET /x HTTP/1.1\r\nHost: h\r\nUser-Agent: loamstead-cli/0.1.0\r\nAccept: */*\r\n"
       "Connection: close\r\n\r\n"},
      {"json post", "https://h:8443/p?q=1",
       HttpRequest(HttpMethod::kPost).json(json::Value{{"a", 1}}),
       "POST /p?q=1 HTTP/1.1\r\nHost: h:8443\r\nUser-Agent: loamstead-cli/0.1.0\r\nAccept: */*\r\n"
       "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"caller accept replaces the default, connection is sent after ours", "http://[::1]:8080/",
       HttpRequest(HttpMethod::kPut)
           .header("ACCEPT", "text/plain")
           .header("Connection", "keep-alive"),
       "PUT / HTTP/1.1\r\nHost: [::1]:8080\r\nUser-Agent: loamstead-cli/0.1.0\r\nConnection: "
       "close\r\n"
       "ACCEPT: text/plain\r\nConnection: keep-alive\r\n\r\n"},
      {"caller host and user agent, empty body", "http://h:443/",
       HttpRequest(HttpMethod::kDelete).header("host", "other").header("User-agent", "me").body(""),
       "DELETE / HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nhost: other\r\nUser-agent: me\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"caller content length wins", "https://h:443/",
       HttpRequest(HttpMethod::kPatch).header("content-length", "2").body("ab"),
       "PATCH / HTTP/1.1\r\nHost: h\r\nUser-Agent: loamstead-cli/0.1.0\r\nAccept: */*\r\n"
       "Connection: close\r\ncontent-length: 2\r\n\r\nab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_request(url_of(c.url), c.req, "loamstead-cli/0.1.0"), c.want);
  }
}

TEST(HttpRequest, JsonTwiceKeepsLastBodyAndBothContentTypes) {
  HttpRequest req(HttpMethod::kPost);
  req.json(json::Value{{"a", 1}}).json(json::Value::array({1, 2}));
  EXPECT_EQ(req.body_bytes(), "[1,2]");
  EXPECT_EQ(req.headers().size(), 2u);
}

TEST(ParseStatusLine, Forms) {
  struct Case {
    std::string_view line;
    std::optional<std::uint16_t> want;
  };
  const Case kCases[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.0 204", 204},
      {"HTTP/2 200", 200},
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.1 +101 x", 101},
      {"HTTP/ 0", 0},
      {"HTTP/1.1 65535", 65535},
      {"HTTP/1.1  200 OK", std::nullopt},
      {"HTTP 200 OK", std::nullopt},
      {"HTTP/1.1 2000000 X", std::nullopt},
      {"HTTP/1.1 65536", std::nullopt},
      {"", std::nullopt},
      {"HTTP/1.1", std::nullopt},
      {"HTTP/1.1 20a", std::nullopt},
      {"http/1.1 200", std::nullopt},
      {"HTTP/1.1 -1", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_status_line(c.line), c.want);
  }
}

TEST(ReadResponseHead, HeaderLinesAndWhatStaysInTheStream) {
  auto script = std::make_shared<Script>();
  script->send(std::string(
      "HTTP/1.1 101 Switching\r\nX-A:\r\nX-B : v \r\ngarbage\r\nx-b: \xff\r\n\r\n\x81\x00", 61));
  script->send("next");
  ScriptedStream stream(script);
  auto head = read_response_head(stream, "h");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 101);
  const HeaderList want = {{"X-A", ""}, {"X-B", "v"}, {"x-b", "\xEF\xBF\xBD"}};
  EXPECT_EQ(head->headers, want);
  EXPECT_EQ(script->operations, 1) << "the head came in one segment and takes one read";
  // The bytes read past the head come out of the stream first, then the peer's next ones.
  EXPECT_EQ(drain(stream), std::string("\x81\x00next", 6));
}

TEST(ReadResponseHead, EndFoundAcrossReadsOfAnySize) {
  const std::string reply = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore";
  for (std::size_t max_read :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, SIZE_MAX}) {
    SCOPED_TRACE(max_read);
    auto script = std::make_shared<Script>();
    script->send(reply);
    script->max_read = max_read;
    ScriptedStream stream(script);
    auto head = read_response_head(stream, "h");
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->headers, (HeaderList{{"A", "b"}}));
    EXPECT_EQ(drain(stream), "body\r\n\r\nmore");
  }
}

TEST(ReadResponseHead, Failures) {
  const std::string filler =
      "X: " + std::string(65536 - 17 - 4 - 3, 'a'); // head of exactly 65536 bytes
  struct Case {
    std::string_view name;
    std::string reply;
    std::string_view want;
  };
  const Case kCases[] = {
      {"cut", test::fixture("net/head_cut.http"),
       "invalid response from h: connection closed before headers completed"},
      {"bare LF never ends the head", "HTTP/1.1 200 OK\nA: b\n\n",
       "invalid response from h: connection closed before headers completed"},
      {"bad status line", "HTTP/1.1  200 OK\r\n\r\n",
       "invalid response from h: bad status line: HTTP/1.1  200 OK"},
      {"empty status line", "\r\n\r\n", "invalid response from h: bad status line: "},
      {"head of 65536 bytes is accepted", "HTTP/1.1 200 OK\r\n" + filler + "\r\n\r\n", "ok"},
      {"no end within 65537 bytes", "HTTP/1.1 200 OK\r\n" + filler + "aa\r\n\r\n",
       "invalid response from h: response headers exceeded 64 KiB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    script->send(c.reply);
    ScriptedStream stream(script);
    auto head = read_response_head(stream, "h");
    EXPECT_EQ(head ? std::string("ok") : head.error().to_string(), c.want);
  }
  auto script = std::make_shared<Script>();
  script->send("HTTP/1.1 2").send_error(IoError::make(IoErrorKind::kConnectionReset, "reset"));
  ScriptedStream stream(script);
  auto head = read_response_head(stream, "h");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().to_string(), "failed to reach h: reset");
  EXPECT_EQ(head.error().io_error()->kind, IoErrorKind::kConnectionReset);
}

TEST(DecodeChunked, WholeAndFedByteByByte) {
  struct Case {
    std::string_view name;
    std::string raw;
    std::string_view want;
  };
  const Case kCases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"extension, no final empty line", "5;x=1\r\nhello\r\n0\r\n", "hello"},
      {"trailers ignored", "3\r\nabc\r\n0\r\nX: y\r\n\r\n", "abc"},
      {"upper hex, plus, blanks", " +A \r\n0123456789\r\n0\r\n", "0123456789"},
      {"zero then garbage", "0\r\nnot read", ""},
      {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n", "\r\n\r\n"},
      {"short data", "5\r\nhel", "error: invalid response from h: chunk longer than buffer"},
      {"data without CRLF", "5\r\nhelloXY0\r\n\r\n",
       "error: invalid response from h: missing CRLF after chunk"},
      {"data cut before CRLF", "5\r\nhello\r",
       "error: invalid response from h: missing CRLF after chunk"},
      {"bad size", "zz\r\n", "error: invalid response from h: bad chunk size"},
      {"sign alone", "+\r\n", "error: invalid response from h: bad chunk size"},
      {"empty size", "\r\n", "error: invalid response from h: bad chunk size"},
      {"65 bits", "10000000000000000\r\n", "error: invalid response from h: bad chunk size"},
      {"non utf8", "5\xff\r\nhello\r\n", "error: invalid response from h: non-utf8 chunk size"},
      {"empty body", "", "error: invalid response from h: truncated chunk size"},
      {"no last chunk", "5\r\nhello\r\n", "error: invalid response from h: truncated chunk size"},
      {"size line without CRLF", "5", "error: invalid response from h: truncated chunk size"},
      {"2^64-1 size", "FFFFFFFFFFFFFFFF\r\nabc",
       "error: invalid response from h: chunk longer than buffer"},
  };
  const auto show = [](const CoreResult<std::string>& r) {
    return r ? *r : "error: " + r.error().to_string();
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(decode_chunked(c.raw, "h")), c.want);

    // The incremental decoder gives the same result whatever the read boundaries.
    ChunkedDecoder decoder;
    std::string out;
    CoreResult<std::string> fed = core_fail(CoreError::other("unset"));
    bool done = false;
    for (std::size_t i = 0; i < c.raw.size() && !done; ++i) {
      auto state = decoder.feed(std::string_view(c.raw).substr(i, 1), out, "h");
      if (!state) {
        fed = core_fail(state.error());
        done = true;
      } else if (*state == ChunkedDecoder::State::kDone) {
        fed = out;
        done = true;
      }
    }
    if (!done)
      fed = core_fail(CoreError::invalid_response("h", std::string(decoder.truncation_message())));
    EXPECT_EQ(show(fed), c.want);
  }
}

TEST(PerformRequest, Bodies) {
  struct Case {
    std::string_view name;
    std::string reply;
    std::string_view want;
    std::string_view unread = ""; // "?": depends on the read sizes
  };
  const Case kCases[] = {
      {"length stops at Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789",
       "200 body=01234", "56789"},
      {"first content length decides",
       "HTTP/1.1 200 OK\r\ncontent-length:  +3 \r\nContent-Length: 1\r\n\r\nabcd", "200 body=abc",
       "d"},
      {"short body is an error", test::fixture("net/length_short.http"),
       "error: invalid response from h: response body ended after 5 of 10 bytes announced by "
       "Content-Length"},
      {"unreadable length reads to the end", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxyz",
       "200 body=xyz"},
      {"no length reads to the end", "HTTP/1.1 404 Not Found\r\n\r\nnope", "404 body=nope"},
      {"chunked wins over length, trailers stay unread", test::fixture("net/chunked_ok.http"),
       "200 body=hello, world", "?"},
      {"chunked stops at the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n", "200 body=a"},
      {"chunked without last chunk is an error", test::fixture("net/chunked_no_last_chunk.http"),
       "error: invalid response from h: truncated chunk size"},
      {"chunked 2^63 size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nab",
       "error: invalid response from h: chunk longer than buffer"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", "204 body="},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "304 body="},
      {"length over the cap fails before reading",
       "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nab",
       "error: invalid response from h: response body exceeds the cap of 16777216 bytes", "ab"},
      {"length of 2^64-1", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
       "error: invalid response from h: response body exceeds the cap of 16777216 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::size_t max_read : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
      auto script = std::make_shared<Script>();
      script->send(c.reply);
      script->max_read = max_read;
      ScriptedStream stream(script);
      EXPECT_EQ(dump(perform_request(stream, url_of("http://h/x"), HttpRequest(HttpMethod::kGet),
                                     "ua", kCap)),
                c.want)
          << "max_read " << max_read;
      if (c.unread != "?") {
        EXPECT_EQ(drain(stream), c.unread);
      }
    }
  }
}

TEST(PerformRequest, CapOnEveryBodyForm) {
  const std::string at_cap(kCap, 'b');
  const std::string head_len =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCap) + "\r\n\r\n";
  auto whole = exchange(head_len + at_cap);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body.size(), kCap);

  const std::string over_cap_error =
      "error: invalid response from h: response body exceeds the cap of 16777216 bytes";
  auto to_end = exchange("HTTP/1.1 200 OK\r\n\r\n" + at_cap);
  ASSERT_TRUE(to_end) << to_end.error();
  EXPECT_EQ(to_end->body.size(), kCap);
  EXPECT_EQ(dump(exchange("HTTP/1.1 200 OK\r\n\r\n" + at_cap + "x")), over_cap_error);

  // The cap counts chunked bytes as received.
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(dump(exchange(chunked_head + "1000000\r\n" + at_cap + "\r\n0\r\n\r\n")),
            over_cap_error);
}

TEST(PerformRequest, StreamFailures) {
  auto script = std::make_shared<Script>();
  script->send("HTTP/1.1 200 OK\r\n\r\npart")
      .send_error(IoError{IoErrorKind::kWouldBlock, "timed out", 11});
  EXPECT_EQ(dump(exchange(script)), "error: failed to reach response body: timed out");

  // A TLS peer that closes without close_notify ends a body read to the end.
  script = std::make_shared<Script>();
  script->send("HTTP/1.1 200 OK\r\n\r\npart")
      .send_error(IoError::make(IoErrorKind::kUnexpectedEof, "eof"));
  EXPECT_EQ(dump(exchange(script)), "200 body=part");

  // ... but not one announced by Content-Length.
  script = std::make_shared<Script>();
  script->send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\npart")
      .send_error(IoError::make(IoErrorKind::kUnexpectedEof, "eof"));
  EXPECT_EQ(dump(exchange(script)), "error: invalid response from h: response body ended after 4 "
                                    "of 8 bytes announced by Content-Length");

  script = std::make_shared<Script>();
  script->fail_at = 0; // the request write
  EXPECT_EQ(dump(exchange(script)), "error: failed to reach h: scripted failure");
}

// Every operation of an exchange in turn fails; each failure must come back as an error value,
// and once no operation fails the exchange succeeds.
TEST(PerformRequest, FailureInjectionAtEveryOperation) {
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\nhello",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 1000) << "never succeeded";
      auto script = std::make_shared<Script>();
      script->tls = true;
      script->max_read = 2;
      script->send(reply);
      script->fail_at = n;
      auto response = exchange(script);
      if (script->operations <= n) { // the failure was never reached
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, "hello");
        break;
      }
      ASSERT_FALSE(response) << "false success with failure at operation " << n;
      EXPECT_NE(response.error().to_string().find("scripted failure"), std::string::npos)
          << response.error();
    }
  }
}

TEST(Request, RefusedBeforeAnyConnection) {
  auto script = std::make_shared<Script>();
  auto transport = std::make_shared<test::ScriptedTransport>(script);
  auto client = HttpClient::create({.transport = transport});
  ASSERT_TRUE(client);
  struct Case {
    std::string_view name;
    std::string url;
    HeaderList headers;
    std::string_view want;
  };
  const Case kCases[] = {
      {"ws", "ws://h/", {}, "request() called with a ws/wss URL; use connect_websocket"},
      {"wss", "wss://h/", {}, "request() called with a ws/wss URL; use connect_websocket"},
      {"bad url", "h/path", {}, "invalid URL (missing scheme): h/path"},
      {"LF in path",
       "http://h/a\nb",
       {},
       "invalid request: control character or blank in the request target"},
      {"blank in path",
       "http://h/a b",
       {},
       "invalid request: control character or blank in the request target"},
      {"CR in host", "http://h\r/", {}, "invalid request: control character or blank in the host"},
      {"CRLF in value",
       "http://h/",
       {{"Authorization", "Bearer t\r\nX-Evil: 1"}},
       "invalid request: control character in the value of header Authorization"},
      {"NUL in value",
       "http://h/",
       {{"X", std::string("a\0b", 3)}},
       "invalid request: control character in the value of header X"},
      {"colon in name",
       "http://h/",
       {{"X:Y", "v"}},
       "invalid request: header name is not a token: \"X:Y\""},
      {"empty name", "http://h/", {{"", "v"}}, "invalid request: header name is not a token: \"\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest req(HttpMethod::kGet);
    for (const auto& [n, v] : c.headers) req.header(n, v);
    auto response = request(*client, c.url, std::move(req));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().to_string(), c.want);
    EXPECT_NE(response.error().get_if<CoreError::Other>(), nullptr);
  }
  EXPECT_EQ(script->connects, 0);

  // A tab in a value is ordinary white space and goes out.
  script->send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto ok = request(*client, "https://h/p", HttpRequest(HttpMethod::kGet).header("X", "a\tb"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(script->connects, 1);
  EXPECT_EQ(script->flushes, 0); // the scripted stream is plain
  EXPECT_NE(script->written.find("\r\nX: a\tb\r\n"), std::string::npos);
}

TEST(Request, ConnectionFailureIsTheTransportsError) {
  auto transport = std::make_shared<test::ScriptedTransport>(std::make_shared<Script>());
  transport->refuse = true;
  auto client = HttpClient::create({.transport = transport});
  auto response = request(*client, "http://h/", HttpRequest(HttpMethod::kGet));
  ASSERT_FALSE(response);
  ASSERT_NE(response.error().get_if<CoreError::Unreachable>(), nullptr);
  EXPECT_EQ(response.error().io_error()->kind, IoErrorKind::kConnectionRefused);
}

} // namespace
} // namespace lm::core::net
