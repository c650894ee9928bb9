#include "src/rdp/commands/rdp_error.h"

#include <array>

#include <fmt/format.h>

#include "lm-core/environment.h"

namespace lm::rdp {
namespace {

// The host of the production API, whatever this build's environment: the page tells corporate
// users which host their IT must allow.
std::string production_api_host() {
  std::string url = core::api_base_url(core::DeployEnvironment::kProd);
  if (auto pos = url.find("://"); pos != std::string::npos) url.erase(0, pos + 3);
  if (auto pos = url.find('/'); pos != std::string::npos) url.erase(pos);
  return url;
}

struct ApiHint {
  std::string_view code;
  std::string_view hint;
};

constexpr std::string_view kForbiddenHint =
    "You do not have the required permission. Ask your admin to grant you rdp.session.authorize.";
constexpr std::string_view kUnauthorizedHint = "Your session expired. Sign in again.";
constexpr std::string_view kValidationHint =
    "The app sent a malformed request. Update Loamstead to the latest version.";
constexpr std::string_view kTenantHint =
    "This host belongs to a different organization. Switch organization and try again.";
constexpr std::string_view kCryptoFloorHint = "The negotiated cipher suite is below your org's "
                                              "required floor. Update both host and viewer app "
                                              "to the latest version.";

constexpr std::array<ApiHint, 16> kApiHints = {{
    {"conflict", "Another concurrent request is in progress. Wait a second and retry."},
    {"FORBIDDEN", kForbiddenHint},
    {"INSUFFICIENT_PERMISSIONS", kForbiddenHint},
    {"NOT_FOUND",
     "The host is no longer available. Return to the device picker and pick a different host."},
    {"UNAUTHORIZED", kUnauthorizedHint},
    {"AUTH_REQUIRED", kUnauthorizedHint},
    {"RATE_LIMITED", "Too many attempts. Wait 30 seconds and try again."},
    {"quota_exceeded", "Your organization has used its TURN relay quota for the last 24 hours. "
                       "Retry later or ask your "
                       "admin to upgrade."},
    {"REAUTH_REQUIRED",
     "This action is security-sensitive. Sign out and sign back in, then retry."},
    {"FEATURE_DISABLED",
     "Remote Desktop is disabled for this organization. Ask your admin to re-enable it in Settings "
     "\u2192 Features."},
    {"VALIDATION_ERROR", kValidationHint},
    {"INVALID_ID_FORMAT", kValidationHint},
    {"TENANT_ACCESS_DENIED", kTenantHint},
    {"ORG_MEMBERSHIP_REQUIRED", kTenantHint},
    {"crypto_floor_violation", kCryptoFloorHint},
    {"CRYPTO_FLOOR_VIOLATION", kCryptoFloorHint},
}};

constexpr std::string_view kDefaultApiHint =
    "Retry. If the problem persists, contact your admin or support.";

} // namespace

std::string_view api_error_hint(std::string_view code) {
  for (const auto& row : kApiHints) {
    if (row.code == code) return row.hint;
  }
  return kDefaultApiHint;
}

std::string RdpCommandError::display() const {
  switch (kind_) {
  case Kind::kNotImplemented:
    return "not yet implemented: " + text_;
  case Kind::kNetwork:
    return "network error: " + text_;
  case Kind::kApi:
    return fmt::format("api error ({}): {}", api_code_, text_);
  case Kind::kCrypto:
    return "crypto error: " + text_;
  case Kind::kNotRegistered:
    return "device not registered";
  case Kind::kPubkeyMismatch:
    return "public key mismatch \u2014 TOFU pin failed";
  case Kind::kPermissionDenied:
    return "permission denied";
  case Kind::kSession:
    return "session error: " + text_;
  }
  return {};
}

std::string RdpCommandError::page_code() const {
  switch (kind_) {
  case Kind::kNotImplemented:
    return "not_implemented";
  case Kind::kNetwork:
    return "network_error";
  case Kind::kApi:
    return api_code_;
  case Kind::kCrypto:
    return "crypto_error";
  case Kind::kNotRegistered:
    return "not_registered";
  case Kind::kPubkeyMismatch:
    return "pubkey_mismatch";
  case Kind::kPermissionDenied:
    return "permission_denied";
  case Kind::kSession:
    return "session_error";
  }
  return {};
}

std::string RdpCommandError::hint() const {
  switch (kind_) {
  case Kind::kNotImplemented:
    return "This feature is not available on your platform or app version. Update Loamstead to the "
           "latest build.";
  case Kind::kNetwork:
    return fmt::format("Check your internet connection and retry. If you are on a corporate "
                       "network, ask IT to allow {}.",
                       production_api_host());
  case Kind::kApi:
    return std::string(api_error_hint(api_code_));
  case Kind::kCrypto:
    return "Update the Loamstead app on both host and viewer to the latest version, then retry.";
  case Kind::kNotRegistered:
    return "Open Remote Desktop settings and register this device to your organization.";
  case Kind::kPubkeyMismatch:
    return "Do NOT connect. Verify the host's new fingerprint out-of-band with the owner before "
           "trusting it.";
  case Kind::kPermissionDenied:
    return "Grant Loamstead Screen Recording and Accessibility permission in your OS privacy "
           "settings, "
           "then relaunch.";
  case Kind::kSession:
    return "Retry. If the problem persists, copy the details below and contact support.";
  }
  return {};
}

Error RdpCommandError::to_error() const {
  ErrorCode code = ErrorCode::kInternal;
  switch (kind_) {
  case Kind::kNotImplemented:
    code = ErrorCode::kUnavailable;
    break;
  case Kind::kNetwork:
    code = ErrorCode::kNetwork;
    break;
  case Kind::kApi:
    code = ErrorCode::kProtocol;
    break;
  case Kind::kCrypto:
    code = ErrorCode::kCrypto;
    break;
  case Kind::kNotRegistered:
    code = ErrorCode::kNotFound;
    break;
  case Kind::kPubkeyMismatch:
    code = ErrorCode::kCrypto;
    break;
  case Kind::kPermissionDenied:
    code = ErrorCode::kUnavailable;
    break;
  case Kind::kSession:
    code = ErrorCode::kInvalidArgument;
    break;
  }
  return Error{code, display()};
}

} // namespace lm::rdp
