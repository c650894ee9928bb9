// One HTTP/1.1 request per connection: the request encoder, the response-head reader and the
// body reader (length-delimited, chunked or to the end of the connection), each with its cap.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "lm-core/net/byte_stream.h"
#include "lm-core/net/core_error.h"
#include "lm-core/net/http_client.h"
#include "lm-core/net/url.h"

namespace lm::core::net {

enum class HttpMethod { kGet, kPost, kPut, kPatch, kDelete };

std::string_view http_method_name(HttpMethod method); // "GET", "POST", ...

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request under construction; consumed by request().
class HttpRequest {
public:
  explicit HttpRequest(HttpMethod method) : method_(method) {}

  // Appends a header line; duplicates are allowed and sent in order.
  HttpRequest& header(std::string name, std::string value) &;
  HttpRequest&& header(std::string name, std::string value) &&;
  // Sets the body to the compact JSON text of `value` (replacing any body) and appends
  // "Content-Type: application/json".
  HttpRequest& json(const json::Value& value) &;
  HttpRequest&& json(const json::Value& value) &&;
  // Sets the body bytes as they are; an empty body is still sent with "Content-Length: 0".
  HttpRequest& body(std::string bytes) &;
  HttpRequest&& body(std::string bytes) &&;

  HttpMethod method() const { return method_; }
  const HeaderList& headers() const { return headers_; }
  const std::optional<std::string>& body_bytes() const { return body_; }

private:
  HttpMethod method_;
  HeaderList headers_;
  std::optional<std::string> body_;
};

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderList headers; // arrival order, names as received, duplicates kept
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body; // bytes, after chunk decoding

  // The value of the first header named `name` (ASCII case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Performs one request on a fresh connection with "Connection: close" and returns the whole reply,
// whatever its status; redirects are not followed. Before any connection it refuses a ws/wss URL
// and a host, request target or header holding a control character (CoreError::Other). The body
// ends at its Content-Length, at the last chunk, or at the end of the connection; a body over
// the client's cap, shorter than its Content-Length or chunked without its last chunk fails with
// CoreError::InvalidResponse. Blocks the calling thread: the whole exchange, from the connection
// to the last byte of the reply, ends within the client's request time-out (30 s), however slowly
// the peer sends, and within kAbortLook of `abort` being set (Unreachable, kTimedOut); the name
// lookup is the system resolver's.
[[nodiscard]] CoreResult<HttpResponse> request(const HttpClient& client, std::string_view url,
                                               const HttpRequest& req,
                                               const std::atomic<bool>* abort = nullptr);

// Refuses what would let a value change the request's framing: control characters or blanks in
// the host and the request target, a header name that is not an HTTP token, control characters
// other than tab in a header value (values are not quoted in the error: they may be secrets).
[[nodiscard]] CoreResult<void> check_request_parts(const ParsedUrl& url, const HeaderList& headers);

// The check of one header value in check_request_parts, for every client that writes header
// lines: a control character other than tab (CR, LF, NUL, ...) is refused with
// "invalid request: control character in the value of header <name>"; the value is not quoted.
[[nodiscard]] CoreResult<void> check_header_value(std::string_view name, std::string_view value);

// The request bytes: request line, Host, User-Agent and Accept unless the caller set them,
// "Connection: close", the caller's headers, Content-Length for a body, the empty line, the body.
std::string encode_request(const ParsedUrl& url, const HttpRequest& req,
                           std::string_view user_agent);

// Writes the encoded request (and flushes TLS), then reads the head and the body, the body capped
// at `max_body_bytes` as received.
[[nodiscard]] CoreResult<HttpResponse> perform_request(ByteStream& stream, const ParsedUrl& url,
                                                       const HttpRequest& req,
                                                       std::string_view user_agent,
                                                       std::uint64_t max_body_bytes);

// Reads the head up to and including its CR LF CR LF; bytes read past it (the body's first bytes,
// a WebSocket's first frame) are put back into the stream, whose next read returns them. At most
// 65536 bytes. Errors name
// `target`: Unreachable for a failed read, InvalidResponse for "connection closed before headers
// completed", "response headers exceeded 64 KiB" and "bad status line: <line>".
[[nodiscard]] CoreResult<ResponseHead> read_response_head(ByteStream& stream,
                                                          std::string_view target);

// "HTTP/<anything> <0..65535> [reason]" -> the status code.
std::optional<std::uint16_t> parse_status_line(std::string_view line);

} // namespace lm::core::net
