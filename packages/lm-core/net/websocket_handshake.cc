// The client side of the WebSocket opening handshake.
#include <algorithm>

#include <openssl/evp.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/debug_quote.h"
#include "base/unicode.h"
#include "lm-core/net/http.h"
#include "lm-core/net/websocket.h"
#include "lm-core/util/random_bytes.h"

namespace lm::core::net {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

} // namespace

std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input.append(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1) {
    return {}; // never matches a received value
  }
  return lm::base64_encode(std::span<const std::uint8_t>(digest, digest_len),
                           Base64Form::kStandardPadded);
}

std::optional<std::string_view> sec_websocket_accept_value(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (ascii::iequals(name, "sec-websocket-accept")) return value;
  }
  return std::nullopt;
}

std::string format_accept_mismatch(std::optional<std::string_view> received) {
  const std::string got =
      received ? "Some(" + debug_quoted(*received, QuoteEscapes::kAsciiControls) + ")" : "None";
  return "WebSocket handshake failed: Sec-WebSocket-Accept mismatch (got " + got + ")";
}

CoreResult<WebSocket> connect_websocket(const HttpClient& client, std::string_view url,
                                        const HeaderList& extra_headers,
                                        const std::atomic<bool>* abort) {
  LM_TRY_ASSIGN(const ParsedUrl parsed, parse_url(url));
  if (!parsed.websocket)
    return core_fail(CoreError::other("connect_websocket requires a ws:// or wss:// URL"));
  // The relay token and path come from the network: refuse what could split the request.
  LM_TRY(check_request_parts(parsed, extra_headers));
  const HttpClientSettings& settings = client.settings();
  // One end for the whole handshake: a peer that trickles its reply head cannot stretch it.
  const WaitLimit limit{std::chrono::steady_clock::now() + settings.websocket_timeout, abort};
  LM_TRY_ASSIGN(auto stream, client.transport().connect_within(parsed, settings.connect_timeout,
                                                               settings.websocket_timeout, limit));

  const std::string key = lm::base64_encode(random_bytes<16>(), Base64Form::kStandardPadded);
  std::string head;
  head.append("GET ").append(parsed.path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(host_header_value(parsed)).append("\r\n");
  head.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
  head.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  head.append("Sec-WebSocket-Version: 13\r\n");
  head.append("User-Agent: ").append(settings.user_agent).append("\r\n");
  for (const auto& [name, value] : extra_headers)
    head.append(name).append(": ").append(value).append("\r\n");
  head.append("\r\n");

  if (auto sent = write_all(*stream, as_bytes(head)); !sent) {
    return core_fail(CoreError::unreachable(parsed.host, std::move(sent).error()));
  }
  if (stream->is_tls()) {
    if (auto flushed = stream->flush(); !flushed) {
      return core_fail(CoreError::unreachable(parsed.host, std::move(flushed).error()));
    }
  }
  LM_TRY_ASSIGN(const ResponseHead reply, read_response_head(*stream, parsed.host));
  if (reply.status != 101) {
    return core_fail(CoreError::api(std::string(url), reply.status,
                                    "WebSocket upgrade was refused (expected 101)"));
  }
  const auto received = sec_websocket_accept_value(reply.headers);
  const std::optional<std::string_view> trimmed =
      received ? std::optional(unicode::trim_white_space(*received)) : std::nullopt;
  if (!trimmed || *trimmed != websocket_accept(key)) {
    return core_fail(CoreError::other(format_accept_mismatch(trimmed)));
  }
  (void)stream->set_read_timeout(settings.websocket_timeout);
  stream->set_wait_limit(WaitLimit{std::nullopt, abort});
  return WebSocket(std::move(stream), settings.max_frame_bytes, settings.max_message_bytes);
}

} // namespace lm::core::net
