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
#include "loamstead-rdp-session/api_client/records.h"
#include "loamstead-rdp-session/session_error.h"

namespace lm::rdp::api {

inline constexpr std::size_t kApiResponseCap = std::size_t{1} << 20; // bytes of a reply body

// A failed API call is a SessionError of two kinds: Api (a composed text) or ApiReply (the
// platform's own error envelope, passed on unchanged).
using ApiError = rdp_session::SessionError;
template <class T> using ApiResult = rdp_session::SessionResult<T>;

inline ApiError plain_error(std::string text) {
  return ApiError(ApiError::Api{std::move(text)});
}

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
std::optional<ApiError> check_received(const ReceivedReply& reply);
bool is_2xx(unsigned status);
// Whether the body is a JSON object with a member named "success" (a reply meant as an envelope).
bool claims_envelope(std::string_view body);
ApiError decode_error(const std::string& reader_error);
ApiError http_error(const ReceivedReply& reply);
ApiError no_error_envelope(unsigned status);
} // namespace internal

// Reads a received reply by the reply rules: `read_envelope` reads the text's JSON value as an
// envelope of the payload, `read_bare` as the bare payload. A 2xx body that is no envelope is
// taken as the bare payload, unless it carries a "success" member: a broken envelope is never
// taken for a successful bare payload.
template <class EnvelopeReader, class BareReader>
[[nodiscard]] auto read_api_response(const ReceivedReply& reply, EnvelopeReader&& read_envelope,
                                     BareReader&& read_bare)
    -> ApiResult<typename decltype(read_bare(std::declval<const json::Value&>()))::value_type> {
  using Payload = typename decltype(read_bare(std::declval<const json::Value&>()))::value_type;
  using Out = ApiResult<Payload>;
  auto read_text = [](std::string_view text,
                      auto&& reader) -> decltype(reader(std::declval<const json::Value&>())) {
    auto value = json::parse_strict(text);
    LM_TRY(value);
    return reader(*value);
  };
  if (auto fault = internal::check_received(reply))
    return tl::unexpected<ApiError>(std::move(*fault));

  auto envelope = read_text(reply.body, read_envelope);
  if (!envelope) {
    if (!internal::is_2xx(reply.status))
      return tl::unexpected<ApiError>(internal::http_error(reply));
    auto bare = read_text(reply.body, read_bare);
    if (!bare) return tl::unexpected<ApiError>(internal::decode_error(bare.error().message));
    if (internal::claims_envelope(reply.body)) {
      return tl::unexpected<ApiError>(internal::decode_error(envelope.error().message));
    }
    return Out(std::move(*bare));
  }
  if (envelope->success) {
    if (!envelope->data) return tl::unexpected<ApiError>(plain_error(no_data_field_error()));
    return Out(std::move(*envelope->data));
  }
  if (envelope->error) {
    return tl::unexpected<ApiError>(ApiError(
        ApiError::ApiReply{std::move(envelope->error->code), std::move(envelope->error->message)}));
  }
  return tl::unexpected<ApiError>(internal::no_error_envelope(reply.status));
}

} // namespace lm::rdp::api
