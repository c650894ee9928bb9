#include "lm-core/net/http.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/unicode.h"
#include "lm-core/net/chunked.h"

namespace lm::core::net {
namespace {

constexpr std::size_t kMaxHeadBytes = std::size_t{64} * 1024;
constexpr std::size_t kBodyReadBytes = std::size_t{64} * 1024;
// One read of the head takes what the connection has, up to this much.
constexpr std::size_t kHeadReadBytes = std::size_t{16} * 1024;

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii::iequals(h.first, name); });
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Unsigned decimal of at most 64 bits with one optional "+", after trimming.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  std::string_view text = unicode::trim_white_space(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool is_chunked(const HeaderList& headers) {
  return std::ranges::any_of(headers, [](const auto& header) {
    const auto& [name, value] = header;
    return ascii::iequals(name, "transfer-encoding") &&
           ascii::lowered(value).find("chunked") != std::string::npos;
  });
}

std::optional<std::uint64_t> content_length(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (ascii::iequals(name, "content-length")) return parse_content_length(value);
  }
  return std::nullopt;
}

// Replies that never carry a body, whatever their headers say.
bool status_has_no_body(std::uint16_t status) {
  return status < 200 || status == 204 || status == 304;
}

CoreError cap_error(std::string_view target, std::uint64_t cap) {
  return CoreError::invalid_response(target, "response body exceeds the cap of " +
                                                 std::to_string(cap) + " bytes");
}

// The read buffer of a body under `cap`: 64 KiB, or one byte more than the cap when that is less
// (enough to see a body pass the cap; a small cap then costs no large buffer per request).
std::vector<std::uint8_t> body_scratch(std::uint64_t cap) {
  return std::vector<std::uint8_t>(cap < kBodyReadBytes ? static_cast<std::size_t>(cap) + 1
                                                        : kBodyReadBytes);
}

// One read into `scratch` (at most `max` bytes of it). 0 means the end of the body: the end of
// the stream, or a TLS peer that closed without close_notify.
[[nodiscard]] CoreResult<std::string_view>
read_some(ByteStream& stream, std::vector<std::uint8_t>& scratch, std::size_t max) {
  const std::size_t want = std::min(max, scratch.size());
  for (;;) {
    auto got = stream.read({scratch.data(), want});
    if (got) return std::string_view(reinterpret_cast<const char*>(scratch.data()), *got);
    if (got.error().kind == IoErrorKind::kInterrupted) continue;
    if (got.error().kind == IoErrorKind::kUnexpectedEof) return std::string_view();
    return core_fail(CoreError::unreachable("response body", std::move(got).error()));
  }
}

[[nodiscard]] CoreResult<std::string> read_length_body(ByteStream& stream, std::string_view target,
                                                       std::uint64_t length, std::uint64_t cap) {
  if (length > cap) return core_fail(cap_error(target, cap));
  std::vector<std::uint8_t> scratch = body_scratch(cap);
  std::string body;
  body.reserve(static_cast<std::size_t>(length)); // at most the cap
  while (body.size() < length) {
    LM_TRY_ASSIGN(const std::string_view got, read_some(stream, scratch, length - body.size()));
    if (got.empty()) {
      return core_fail(CoreError::invalid_response(
          target, "response body ended after " + std::to_string(body.size()) + " of " +
                      std::to_string(length) + " bytes announced by Content-Length"));
    }
    body.append(got);
  }
  return body;
}

[[nodiscard]] CoreResult<std::string> read_chunked_body(ByteStream& stream, std::string_view target,
                                                        std::uint64_t cap) {
  std::vector<std::uint8_t> scratch = body_scratch(cap);
  ChunkedDecoder decoder;
  std::string body;
  std::uint64_t received = 0;
  for (;;) {
    LM_TRY_ASSIGN(const std::string_view got, read_some(stream, scratch, scratch.size()));
    if (got.empty()) {
      return core_fail(
          CoreError::invalid_response(target, std::string(decoder.truncation_message())));
    }
    received += got.size();
    if (received > cap) return core_fail(cap_error(target, cap));
    LM_TRY_ASSIGN(const auto state, decoder.feed(got, body, target));
    if (state == ChunkedDecoder::State::kDone) return body;
  }
}

[[nodiscard]] CoreResult<std::string> read_to_end(ByteStream& stream, std::string_view target,
                                                  std::uint64_t cap) {
  std::vector<std::uint8_t> scratch = body_scratch(cap);
  std::string body;
  for (;;) {
    LM_TRY_ASSIGN(const std::string_view got, read_some(stream, scratch, scratch.size()));
    if (got.empty()) return body;
    if (got.size() > cap - body.size()) return core_fail(cap_error(target, cap));
    body.append(got);
  }
}

} // namespace

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
  case HttpMethod::kGet:
    return "GET";
  case HttpMethod::kPost:
    return "POST";
  case HttpMethod::kPut:
    return "PUT";
  case HttpMethod::kPatch:
    return "PATCH";
  case HttpMethod::kDelete:
    return "DELETE";
  }
  return "GET";
}

HttpRequest& HttpRequest::header(std::string name, std::string value) & {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}
HttpRequest&& HttpRequest::header(std::string name, std::string value) && {
  return std::move(header(std::move(name), std::move(value)));
}
HttpRequest& HttpRequest::json(const json::Value& value) & {
  body_ = json::write(value);
  headers_.emplace_back("Content-Type", "application/json");
  return *this;
}
HttpRequest&& HttpRequest::json(const json::Value& value) && {
  return std::move(json(value));
}
HttpRequest& HttpRequest::body(std::string bytes) & {
  body_ = std::move(bytes);
  return *this;
}
HttpRequest&& HttpRequest::body(std::string bytes) && {
  return std::move(body(std::move(bytes)));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii::iequals(n, name)) return v;
  }
  return std::nullopt;
}

CoreResult<void> check_request_parts(const ParsedUrl& url, const HeaderList& headers) {
  const auto has_control_or_blank = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      return is_control(static_cast<unsigned char>(c)) || c == ' ';
    });
  };
  if (has_control_or_blank(url.host)) {
    return core_fail(CoreError::other("invalid request: control character or blank in the host"));
  }
  if (has_control_or_blank(url.path)) {
    return core_fail(
        CoreError::other("invalid request: control character or blank in the request target"));
  }
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        })) {
      return core_fail(
          CoreError::other("invalid request: header name is not a token: " + json::quote(name)));
    }
    LM_TRY(check_header_value(name, value));
  }
  return {};
}

CoreResult<void> check_header_value(std::string_view name, std::string_view value) {
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return c != '\t' && is_control(static_cast<unsigned char>(c)); })) {
    return core_fail(CoreError::other("invalid request: control character in the value of header " +
                                      std::string(name)));
  }
  return {};
}

std::string encode_request(const ParsedUrl& url, const HttpRequest& req,
                           std::string_view user_agent) {
  const HeaderList& headers = req.headers();
  std::string out;
  out.reserve(256 + (req.body_bytes() ? req.body_bytes()->size() : 0));
  out.append(http_method_name(req.method())).append(" ").append(url.path).append(" HTTP/1.1\r\n");
  if (!has_header(headers, "host"))
    out.append("Host: ").append(host_header_value(url)).append("\r\n");
  if (!has_header(headers, "user-agent"))
    out.append("User-Agent: ").append(user_agent).append("\r\n");
  if (!has_header(headers, "accept")) out.append("Accept: */*\r\n");
  out.append("Connection: close\r\n");
  for (const auto& [name, value] : headers)
    out.append(name).append(": ").append(value).append("\r\n");
  if (req.body_bytes() && !has_header(headers, "content-length")) {
    out.append("Content-Length: ").append(std::to_string(req.body_bytes()->size())).append("\r\n");
  }
  out.append("\r\n");
  if (req.body_bytes()) out.append(*req.body_bytes());
  return out;
}

std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::string_view version = line.substr(0, first);
  if (version.size() < 5 || version.substr(0, 5) != "HTTP/") return std::nullopt;
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view code = line.substr(first + 1);
  code = code.substr(0, code.find(' '));
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  if (code.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

CoreResult<ResponseHead> read_response_head(ByteStream& stream, std::string_view target) {
  // Reads whole segments; what follows the head goes back into the stream for the body reader or
  // the WebSocket. The buffer never holds more than the head may be plus one byte, so a head that
  // does not end in time fails at the same byte as a byte-by-byte reader would.
  std::string buffer;
  std::size_t head_end = 0;
  while (head_end == 0) {
    const std::size_t old = buffer.size();
    buffer.resize(old + std::min(kHeadReadBytes, kMaxHeadBytes + 1 - old));
    auto got =
        stream.read({reinterpret_cast<std::uint8_t*>(buffer.data() + old), buffer.size() - old});
    buffer.resize(old + (got ? *got : 0));
    if (!got) {
      if (got.error().kind == IoErrorKind::kInterrupted) continue;
      return core_fail(CoreError::unreachable(target, std::move(got).error()));
    }
    if (*got == 0) {
      return core_fail(
          CoreError::invalid_response(target, "connection closed before headers completed"));
    }
    const std::size_t end = buffer.find("\r\n\r\n", old < 3 ? 0 : old - 3);
    if (end != std::string::npos) {
      head_end = end + 4;
    } else if (buffer.size() > kMaxHeadBytes) {
      return core_fail(CoreError::invalid_response(target, "response headers exceeded 64 KiB"));
    }
  }
  stream.unread(as_bytes(std::string_view(buffer).substr(head_end)));
  buffer.resize(head_end);
  const std::string text =
      unicode::to_utf8_lossy(std::string_view(buffer).substr(0, buffer.size() - 4));
  const std::string_view view(text);
  std::size_t start = 0;
  std::size_t end = view.find("\r\n");
  const std::string_view status_line = view.substr(0, end);
  const auto status = parse_status_line(status_line);
  if (!status) {
    return core_fail(
        CoreError::invalid_response(target, "bad status line: " + std::string(status_line)));
  }
  ResponseHead head{*status, {}};
  while (end != std::string_view::npos) {
    start = end + 2;
    end = view.find("\r\n", start);
    const std::string_view line =
        view.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    head.headers.emplace_back(std::string(unicode::trim_white_space(line.substr(0, colon))),
                              std::string(unicode::trim_white_space(line.substr(colon + 1))));
  }
  return head;
}

CoreResult<HttpResponse> perform_request(ByteStream& stream, const ParsedUrl& url,
                                         const HttpRequest& req, std::string_view user_agent,
                                         std::uint64_t max_body_bytes) {
  const std::string bytes = encode_request(url, req, user_agent);
  if (auto sent = write_all(stream, as_bytes(bytes)); !sent) {
    return core_fail(CoreError::unreachable(url.host, std::move(sent).error()));
  }
  if (stream.is_tls()) {
    if (auto flushed = stream.flush(); !flushed) {
      return core_fail(CoreError::unreachable(url.host, std::move(flushed).error()));
    }
  }
  LM_TRY_ASSIGN(ResponseHead head, read_response_head(stream, url.host));
  HttpResponse response{head.status, std::move(head.headers), {}};
  if (status_has_no_body(response.status)) return response;
  if (is_chunked(response.headers)) {
    LM_TRY_ASSIGN(response.body, read_chunked_body(stream, url.host, max_body_bytes));
  } else if (const auto length = content_length(response.headers)) {
    LM_TRY_ASSIGN(response.body, read_length_body(stream, url.host, *length, max_body_bytes));
  } else {
    LM_TRY_ASSIGN(response.body, read_to_end(stream, url.host, max_body_bytes));
  }
  return response;
}

CoreResult<HttpResponse> request(const HttpClient& client, std::string_view url,
                                 const HttpRequest& req, const std::atomic<bool>* abort) {
  LM_TRY_ASSIGN(const ParsedUrl parsed, parse_url(url));
  if (parsed.websocket) {
    return core_fail(CoreError::other("request() called with a ws/wss URL; use connect_websocket"));
  }
  LM_TRY(check_request_parts(parsed, req.headers()));
  const HttpClientSettings& settings = client.settings();
  // One end for the whole exchange: a peer that trickles its reply cannot stretch it.
  const WaitLimit limit{std::chrono::steady_clock::now() + settings.request_timeout, abort};
  LM_TRY_ASSIGN(auto stream, client.transport().connect_within(parsed, settings.connect_timeout,
                                                               settings.request_timeout, limit));
  // The stream closes when it goes out of scope, on every path.
  return perform_request(*stream, parsed, req, settings.user_agent, settings.max_response_bytes);
}

} // namespace lm::core::net
