#include "loamstead-rdp-session/session_error.h"

namespace lm::rdp_session {

// The converting constructor leaves copies and moves to the implicit ones.
static_assert(!std::is_constructible_v<SessionError::Payload, SessionError&>);
static_assert(!std::is_constructible_v<SessionError::Payload, const SessionError&>);
static_assert(!std::is_constructible_v<SessionError::Payload, SessionError&&>);

std::string SessionError::display() const {
  struct Show {
    std::string operator()(const Api& e) const { return "api error: " + e.text; }
    std::string operator()(const ApiReply& e) const {
      return "api error (" + e.code + "): " + e.message;
    }
    std::string operator()(const Transport& e) const {
      return "transport error: " + e.error.display();
    }
    std::string operator()(const Capture& e) const { return "capture error: " + e.error.display(); }
    std::string operator()(const Encode& e) const { return "encode error: " + e.error.display(); }
    std::string operator()(const Audio& e) const { return "audio error: " + e.error.display(); }
    std::string operator()(const Identity& e) const { return "identity error: " + e.text; }
    std::string operator()(const NotAuthorized& /*unused*/) const { return "not authorized"; }
    std::string operator()(const PubkeyMismatch& /*unused*/) const {
      return "pubkey mismatch (TOFU)";
    }
  };
  return std::visit(Show{}, payload_);
}

Error SessionError::to_error() const {
  struct Category {
    ErrorCode operator()(const Api& /*unused*/) const { return ErrorCode::kNetwork; }
    ErrorCode operator()(const ApiReply& /*unused*/) const { return ErrorCode::kProtocol; }
    ErrorCode operator()(const Transport& e) const { return e.error.to_error().code; }
    ErrorCode operator()(const Capture& e) const { return e.error.to_error().code; }
    ErrorCode operator()(const Encode& e) const { return e.error.to_error().code; }
    ErrorCode operator()(const Audio& e) const { return e.error.to_error().code; }
    ErrorCode operator()(const Identity& /*unused*/) const { return ErrorCode::kCrypto; }
    ErrorCode operator()(const NotAuthorized& /*unused*/) const { return ErrorCode::kUnavailable; }
    ErrorCode operator()(const PubkeyMismatch& /*unused*/) const { return ErrorCode::kCrypto; }
  };
  return Error{std::visit(Category{}, payload_), display()};
}

SessionError with_context(const SessionError& error, std::string_view step) {
  std::string text;
  text.append(step).append(": ").append(error.display());
  return SessionError::identity(std::move(text));
}

} // namespace lm::rdp_session
