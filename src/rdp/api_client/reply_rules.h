// How a remote-desktop API reply becomes a payload or an error: the 1 MiB cap, the UTF-8 rule,
// the envelope {success, data, error} and the HTTP status fallback, in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json/json.h"
#include "src/rdp/api_client/reply_records.h"

namespace lm::rdp::api {

inline constexpr std::size_t kApiResponseCap = std::size_t{1} << 20; // bytes of a reply body

// A failed API call: a composed text, or the platform's own error envelope {code, message}.
struct ApiError {
  std::string text;                   // set when `reply` is empty
  std::optional<EnvelopeError> reply; // the platform's error, passed on unchanged

  static ApiError plain(std::string text) { return {std::move(text), std::nullopt}; }
  friend bool operator==(const ApiError &a, const ApiError &b) {
    return a.text == b.text && a.reply.has_value() == b.reply.has_value() &&
           (!a.reply || (a.reply->code == b.reply->code && a.reply->message == b.reply->message));
  }
};

template <class T> using ApiResult = tl::expected<T, ApiError>;

// What arrived after the reply head: the status, the declared length and the body as far as it
// was read. `fault` records why reading stopped early.
struct ReceivedReply {
  enum class Fault { kNone, kDeclaredTooLarge, kBodyTooLarge, kReadFailed };
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
  std::string body;
  Fault fault = Fault::kNone;
  std::string read_error; // the HTTP client's text for kReadFailed
};

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(unsigned status);
// "404 Not Found", "799 <unknown status code>".
std::string status_text(unsigned status);

// The text cut to at most `limit` bytes on a character boundary, with "…" appended when cut.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

// "api: success=true but no data field".
std::string no_data_field_error();

namespace internal {
// Rules 1-3: the cap, the read failure and the UTF-8 check; nullopt when the body may be decoded.
std::optional<ApiError> check_received(const ReceivedReply &reply);
bool is_2xx(unsigned status);
// Whether the body is a JSON object with a member named "success" (a reply meant as an envelope).
bool claims_envelope(std::string_view body);
ApiError decode_error(const std::string &reader_error);
ApiError http_error(const ReceivedReply &reply);
ApiError no_error_envelope(unsigned status);
} // namespace internal

// Reads a received reply with `read_payload` as the payload reader, by the reply rules. A 2xx
// body that is no envelope is read as the bare payload, unless it carries a "success" member: a
// broken envelope is never taken for a successful bare payload.
template <class Reader>
auto read_api_response(const ReceivedReply &reply, Reader &&read_payload)
    -> ApiResult<typename decltype(read_payload(std::declval<const json::Value &>()))::value_type> {
  using Payload = typename decltype(read_payload(std::declval<const json::Value &>()))::value_type;
  using Out = ApiResult<Payload>;
  if (auto fault = internal::check_received(reply))
    return tl::unexpected<ApiError>(std::move(*fault));

  auto envelope = read_text_as(
      reply.body, [&](const json::Value &v) { return read_envelope(v, read_payload); });
  if (!envelope) {
    if (!internal::is_2xx(reply.status))
      return tl::unexpected<ApiError>(internal::http_error(reply));
    auto bare = read_text_as(reply.body, read_payload);
    if (!bare) return tl::unexpected<ApiError>(internal::decode_error(bare.error().message));
    if (internal::claims_envelope(reply.body)) {
      return tl::unexpected<ApiError>(internal::decode_error(envelope.error().message));
    }
    return Out(std::move(*bare));
  }
  if (envelope->success) {
    if (!envelope->data) return tl::unexpected<ApiError>(ApiError::plain(no_data_field_error()));
    return Out(std::move(*envelope->data));
  }
  if (envelope->error) return tl::unexpected<ApiError>(ApiError{{}, std::move(envelope->error)});
  return tl::unexpected<ApiError>(internal::no_error_envelope(reply.status));
}

} // namespace lm::rdp::api
