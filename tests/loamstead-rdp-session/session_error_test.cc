// Display texts of the session error and of the media errors it carries.
#include <gtest/gtest.h>

#include "loamstead-rdp-session/session_error.h"

namespace lm::rdp_session {
namespace {

TEST(SessionError, DisplayTexts) {
  using TK = TransportError::Kind;
  struct Case {
    SessionError error;
    std::string_view want;
  };
  const Case cases[] = {
      {SessionError::Api{"connect: refused"}, "api error: connect: refused"},
      {SessionError::ApiReply{"FORBIDDEN", "no access"}, "api error (FORBIDDEN): no access"},
      {SessionError::Transport{{TK::kVersionMismatch, "", 2, 3}},
       "transport error: protocol version mismatch (local 2, peer 3)"},
      {SessionError::Transport{{TK::kPqHandshake, "bad kem", 0, 0}},
       "transport error: PQ handshake failed: bad kem"},
      {SessionError::Transport{{TK::kClosed, "", 0, 0}}, "transport error: transport closed"},
      {SessionError::Capture{{CaptureError::Kind::kPermissionDenied, "screen"}},
       "capture error: permission denied (Screen Recording / Accessibility / etc.): screen"},
      {SessionError::Encode{{EncoderError::Kind::kUnsupportedPixelFormat, "", PixelFormat::kNv12}},
       "encode error: unsupported pixel format: Nv12"},
      {SessionError::Encode{{EncoderError::Kind::kUnsupportedPixelFormat, "", PixelFormat::kP010}},
       "encode error: unsupported pixel format: P010"},
      {SessionError::Audio{{AudioCaptureError::Kind::kNoLoopbackDevice, ""}},
       "audio error: no loopback / monitor device available"},
      {SessionError::identity(""), "identity error: "},
      {SessionError::identity("identity persistence: identity error: file write: denied"),
       "identity error: identity persistence: identity error: file write: denied"},
      {SessionError::NotAuthorized{}, "not authorized"},
      {SessionError::PubkeyMismatch{}, "pubkey mismatch (TOFU)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.want);
  // The kinds keep their declared numbering.
  EXPECT_EQ(SessionError(SessionError::Identity{}).payload().index(), 6u);
  EXPECT_EQ(SessionError(SessionError::PubkeyMismatch{}).payload().index(), 8u);
}

} // namespace
} // namespace lm::rdp_session
