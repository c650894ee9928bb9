#include "src/rdp/api_client/reply_rules.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace lm::rdp::api {

std::string_view reason_phrase(unsigned status) {
  switch (status) {
  case 100:
    return "Continue";
  case 101:
    return "Switching Protocols";
  case 102:
    return "Processing";
  case 103:
    return "Early Hints";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 203:
    return "Non-Authoritative Information";
  case 204:
    return "No Content";
  case 205:
    return "Reset Content";
  case 206:
    return "Partial Content";
  case 207:
    return "Multi-Status";
  case 208:
    return "Already Reported";
  case 226:
    return "IM Used";
  case 300:
    return "Multiple Choices";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 305:
    return "Use Proxy";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 402:
    return "Payment Required";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 406:
    return "Not Acceptable";
  case 407:
    return "Proxy Authentication Required";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 412:
    return "Precondition Failed";
  case 413:
    return "Payload Too Large";
  case 414:
    return "URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Range Not Satisfiable";
  case 417:
    return "Expectation Failed";
  case 418:
    return "I'm a teapot";
  case 421:
    return "Misdirected Request";
  case 422:
    return "Unprocessable Entity";
  case 423:
    return "Locked";
  case 424:
    return "Failed Dependency";
  case 426:
    return "Upgrade Required";
  case 428:
    return "Precondition Required";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 451:
    return "Unavailable For Legal Reasons";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  case 506:
    return "Variant Also Negotiates";
  case 507:
    return "Insufficient Storage";
  case 508:
    return "Loop Detected";
  case 510:
    return "Not Extended";
  case 511:
    return "Network Authentication Required";
  default:
    return "<unknown status code>";
  }
}

std::string status_text(unsigned status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(unicode::cut_at_char_boundary(text, limit));
  out += "\u2026";
  return out;
}

std::string no_data_field_error() {
  return "api: success=true but no data field";
}

namespace internal {

namespace {
// The first invalid UTF-8 sequence, described by its position.
std::optional<std::string> first_utf8_fault(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!unicode::decode_utf8(text, pos)) {
      return fmt::format("invalid utf-8 sequence (byte 0x{:02x}) from index {}",
                         static_cast<unsigned char>(text[start]), start);
    }
  }
  return std::nullopt;
}
} // namespace

std::optional<ApiError> check_received(const ReceivedReply& reply) {
  switch (reply.fault) {
  case ReceivedReply::Fault::kDeclaredTooLarge:
    return plain_error(fmt::format("api: response Content-Length {} exceeds cap {}",
                                   reply.content_length.value_or(0), kApiResponseCap));
  case ReceivedReply::Fault::kReadFailed:
    return plain_error("read body: " + reply.read_error);
  case ReceivedReply::Fault::kBodyTooLarge:
    return plain_error(fmt::format("api: response body exceeds cap of {} bytes", kApiResponseCap));
  case ReceivedReply::Fault::kNone:
    break;
  }
  if (auto bad = first_utf8_fault(reply.body))
    return plain_error("read body: invalid utf-8: " + *bad);
  return std::nullopt;
}

bool is_2xx(unsigned status) {
  return status >= 200 && status <= 299;
}

bool claims_envelope(std::string_view body) {
  auto value = json::parse_strict(body);
  return value && value->is_object() && value->contains("success");
}

ApiError decode_error(const std::string& reader_error) {
  return plain_error("api: decode " + reader_error);
}

ApiError http_error(const ReceivedReply& reply) {
  return plain_error(fmt::format("api: HTTP {}: {}", status_text(reply.status),
                                 truncate_with_ellipsis(reply.body, 256)));
}

ApiError no_error_envelope(unsigned status) {
  return plain_error(
      fmt::format("api: success=false with no error envelope ({})", status_text(status)));
}

} // namespace internal
} // namespace lm::rdp::api
