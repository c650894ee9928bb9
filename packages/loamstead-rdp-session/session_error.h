// The error of the identity package and of the remote-desktop API client: nine kinds in a fixed
// order, each with its display text. Identity failures carry "step: cause" texts.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "base/result.h"
#include "loamstead-rdp-session/media_errors.h"

namespace lm::rdp_session {

class SessionError {
public:
  struct Api {
    std::string text;
  };
  struct ApiReply {
    std::string code;
    std::string message;
  };
  struct Transport {
    TransportError error;
  };
  struct Capture {
    CaptureError error;
  };
  struct Encode {
    EncoderError error;
  };
  struct Audio {
    AudioCaptureError error;
  };
  struct Identity {
    std::string text;
  };
  struct NotAuthorized {};
  struct PubkeyMismatch {};
  // Alternatives in declaration order: payload().index() is the kind's number.
  using Payload = std::variant<Api, ApiReply, Transport, Capture, Encode, Audio, Identity,
                               NotAuthorized, PubkeyMismatch>;

  // From any one kind: `SessionError(SessionError::NotAuthorized{})`, or a whole payload.
  template <class Kind>
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the constraint admits no SessionError.
  requires std::is_constructible_v<Payload, Kind&&> SessionError(Kind&& kind)
      : payload_(std::forward<Kind>(kind)) {} // NOLINT(google-explicit-constructor)
  static SessionError identity(std::string text) { return SessionError(Identity{std::move(text)}); }

  const Payload& payload() const { return payload_; }
  Payload& payload() { return payload_; }
  // The text of an Identity error; nullptr for the other kinds.
  const std::string* identity_text() const {
    const auto* id = std::get_if<Identity>(&payload_);
    return id ? &id->text : nullptr;
  }

  // "identity error: kem sk b64: ...", "api error (FORBIDDEN): no access", "not authorized", ...
  std::string display() const;
  // The house error: the display text under a coarse category.
  Error to_error() const;

private:
  Payload payload_;
};

// A step of the identity package around a failure: an Identity error of "step: " and the inner
// display text, so a nested failure shows both prefixes ("identity error: identity persistence:
// identity error: file write: ..."). LM_TRY(expr, "step") on a SessionResult comes here.
[[nodiscard]] SessionError with_context(const SessionError& error, std::string_view step);

template <class T> using SessionResult = tl::expected<T, SessionError>;

// The unexpected side of a SessionResult for an identity failure: step prefix and cause.
inline tl::unexpected<SessionError> identity_failure(std::string text) {
  return tl::unexpected<SessionError>(SessionError::identity(std::move(text)));
}

} // namespace lm::rdp_session
