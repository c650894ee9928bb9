#include "loamstead-rdp-session/session_error.h"

namespace lm::rdp_session {

std::string SessionError::display() const {
  struct Show {
    std::string operator()(const Api& e) const { return "api error: " + e.text; }
    std::string operator()(const ApiReply& e) const { return "api error (" + e.code + "): " + e.message; }
    std::string operator()(const Transport& e) const { return "transport error: " + e.error.display(); }
    std::string operator()(const Capture& e) const { return "capture error: " + e.error.display(); }
    std::string operator()(const Encode& e) const { return "encode error: " + e.error.display(); }
    std::string operator()(const Audio& e) const { return "audio error: " + e.error.display(); }
    std::string operator()(const Identity& e) const { return "identity error: " + e.text; }
    std::string operator()(const NotAuthorized&) const { return "not authorized"; }
    std::string operator()(const PubkeyMismatch&) const { return "pubkey mismatch (TOFU)"; }
  };
  return std::visit(Show{}, payload_);
}

}  // namespace lm::rdp_session
