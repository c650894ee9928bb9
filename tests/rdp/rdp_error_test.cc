// The page error object of the remote-desktop commands: code, display text and hint per kind.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "src/commands/error_objects.h"
#include "src/rdp/commands/rdp_error.h"
#include "src/rdp/commands/session_error_map.h"

namespace lm::rdp {
namespace {

constexpr std::string_view kDefaultApiHint =
    "Retry. If the problem persists, contact your admin or support.";
constexpr std::string_view kForbiddenHint =
    "You do not have the required permission. Ask your admin to grant you rdp.session.authorize.";

TEST(RdpCommandError, PageObjectOfEveryKind) {
  struct Case {
    std::string_view name;
    RdpCommandError error;
    std::string_view want;
  };
  const Case kCases[] = {
      {"not_implemented", RdpCommandError::not_implemented("capture"),
       R"({"code":"not_implemented","hint":"This feature is not available on your platform or app version. Update Loamstead to the latest build.","message":"not yet implemented: capture"})"},
      {"network", RdpCommandError::network("POST /v1/rdp/devices: refused"),
       R"({"code":"network_error","hint":"Check your internet connection and retry. If you are on a corporate network, ask IT to allow api.loamstead.app.","message":"network error: POST /v1/rdp/devices: refused"})"},
      {"api", RdpCommandError::api("FORBIDDEN", "Forbidden"),
       R"({"code":"FORBIDDEN","hint":"You do not have the required permission. Ask your admin to grant you rdp.session.authorize.","message":"api error (FORBIDDEN): Forbidden"})"},
      {"api_empty_code", RdpCommandError::api("", ""),
       R"({"code":"","hint":"Retry. If the problem persists, contact your admin or support.","message":"api error (): "})"},
      {"crypto", RdpCommandError::crypto("file decrypt failed"),
       R"({"code":"crypto_error","hint":"Update the Loamstead app on both host and viewer to the latest version, then retry.","message":"crypto error: file decrypt failed"})"},
      {"not_registered", RdpCommandError::not_registered(),
       R"({"code":"not_registered","hint":"Open Remote Desktop settings and register this device to your organization.","message":"device not registered"})"},
      {"pubkey_mismatch", RdpCommandError::pubkey_mismatch(),
       R"({"code":"pubkey_mismatch","hint":"Do NOT connect. Verify the host's new fingerprint out-of-band with the owner before trusting it.","message":"public key mismatch — TOFU pin failed"})"},
      {"permission_denied", RdpCommandError::permission_denied(),
       R"({"code":"permission_denied","hint":"Grant Loamstead Screen Recording and Accessibility permission in your OS privacy settings, then relaunch.","message":"permission denied"})"},
      {"session_empty", RdpCommandError::session(""),
       R"({"code":"session_error","hint":"Retry. If the problem persists, copy the details below and contact support.","message":"session error: "})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::rdp_error_to_invoke_error(c.error), c.want);
    auto parsed = json::parse_strict(app::rdp_error_to_invoke_error(c.error));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 3u);
    for (const auto& [k, v] : parsed->items()) EXPECT_TRUE(v.is_string()) << k;
  }
}

TEST(RdpCommandError, ApiHintsMatchCodesExactly) {
  struct Case {
    std::string_view code;
    std::string_view hint_start;
  };
  const Case kCases[] = {
      {"conflict", "Another concurrent request is in progress."},
      {"CONFLICT", kDefaultApiHint},
      {"FORBIDDEN", kForbiddenHint},
      {"INSUFFICIENT_PERMISSIONS", kForbiddenHint},
      {"Forbidden", kDefaultApiHint},
      {"forbidden", kDefaultApiHint},
      {"NOT_FOUND", "The host is no longer available."},
      {"UNAUTHORIZED", "Your session expired. Sign in again."},
      {"AUTH_REQUIRED", "Your session expired. Sign in again."},
      {"RATE_LIMITED", "Too many attempts. Wait 30 seconds and try again."},
      {"quota_exceeded", "Your organization has used its TURN relay quota"},
      {"QUOTA_EXCEEDED", kDefaultApiHint},
      {"REAUTH_REQUIRED", "This action is security-sensitive."},
      {"FEATURE_DISABLED", "Remote Desktop is disabled for this organization. Ask your admin to "
                           "re-enable it in Settings \u2192 Features."},
      {"VALIDATION_ERROR", "The app sent a malformed request."},
      {"INVALID_ID_FORMAT", "The app sent a malformed request."},
      {"TENANT_ACCESS_DENIED", "This host belongs to a different organization."},
      {"ORG_MEMBERSHIP_REQUIRED", "This host belongs to a different organization."},
      {"crypto_floor_violation", "The negotiated cipher suite is below your org's required floor."},
      {"CRYPTO_FLOOR_VIOLATION", "The negotiated cipher suite is below your org's required floor."},
      {"Crypto_Floor_Violation", kDefaultApiHint},
      {"", kDefaultApiHint},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(api_error_hint(c.code).starts_with(c.hint_start)) << api_error_hint(c.code);
  }
}

TEST(RdpCommandError, SessionErrorsMapToTheirKinds) {
  using rdp_session::SessionError;
  using rdp_session::TransportError;
  struct Case {
    std::string_view name;
    SessionError in;
    std::string_view page_code;
    std::string_view message;
  };
  TransportError mismatch{TransportError::Kind::kVersionMismatch, "", 3, 2};
  rdp_session::EncoderError pixel{rdp_session::EncoderError::Kind::kUnsupportedPixelFormat, "",
                                  rdp_session::PixelFormat::kNv12};
  const Case kCases[] = {
      {"api text", SessionError::Api{"POST /v1/rdp/devices: refused"}, "network_error",
       "network error: POST /v1/rdp/devices: refused"},
      {"api reply", SessionError::ApiReply{"FORBIDDEN", "Forbidden"}, "FORBIDDEN",
       "api error (FORBIDDEN): Forbidden"},
      {"transport", SessionError::Transport{mismatch}, "session_error",
       "session error: transport: protocol version mismatch (local 3, peer 2)"},
      {"capture", SessionError::Capture{{rdp_session::CaptureError::Kind::kTimeout, ""}},
       "session_error", "session error: capture: timed out waiting for frame"},
      {"encode", SessionError::Encode{pixel}, "session_error",
       "session error: encode: unsupported pixel format: Nv12"},
      {"audio", SessionError::Audio{{rdp_session::AudioCaptureError::Kind::kPlatform, "x"}},
       "session_error", "session error: audio: platform error: x"},
      {"identity", SessionError::identity("file decrypt failed"), "crypto_error",
       "crypto error: file decrypt failed"},
      {"not authorized", SessionError::NotAuthorized{}, "permission_denied", "permission denied"},
      {"pubkey mismatch", SessionError::PubkeyMismatch{}, "pubkey_mismatch",
       "public key mismatch \u2014 TOFU pin failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RdpCommandError e = map_session_error(c.in);
    EXPECT_EQ(e.page_code(), c.page_code);
    EXPECT_EQ(e.display(), c.message);
  }
}

} // namespace
} // namespace lm::rdp
