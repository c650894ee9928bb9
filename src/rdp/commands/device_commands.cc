#include "src/rdp/commands/device_commands.h"

#include <algorithm>

#include "src/rdp/commands/arg_rules.h"
#include "src/rdp/commands/device_summary.h"
#include "src/rdp/commands/os_release.h"

namespace lm::rdp {
namespace {

constexpr std::size_t kMaxDeviceNameBytes = 256;
constexpr std::size_t kMaxDeviceNameChars = 256;
constexpr std::size_t kMaxPermissionsJsonBytes = 8192;

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

tl::unexpected<RdpCommandError> api_failure(api::ApiError error) {
  return tl::unexpected<RdpCommandError>(map_session_error(std::move(error)));
}

} // namespace

HostOs current_host_os() {
  return {"linux", current_os_version()};
}

api::DeviceCapabilities registration_capabilities() {
  return {"opus", true, 60, "1920x1080", {"H264"}};
}

RdpResult<std::string> register_self(std::string_view device_name, std::string auth_token,
                                     IdentityPort& identity, const HostOs& os,
                                     const ApiClientFactory& make_client) {
  LM_TRY(check_max_len("device_name", device_name, kMaxDeviceNameBytes));
  LM_TRY(check_max_len("auth_token", auth_token, kMaxAuthTokenBytes));
  const std::string name = clean_display_text(device_name, kMaxDeviceNameChars);

  auto loaded = identity.load();
  LM_TRY(loaded);
  const api::ApiClient client = make_client(std::move(auth_token));
  BundleSnapshot snapshot = (*loaded)->bundle();
  // The digest is the device's identifier towards the platform: without it nothing is sent
  // (a device must never be registered under a placeholder identifier).
  if (!snapshot.digest_hex)
    return api_failure(api::plain_error("hash bundle: " + snapshot.digest_hex.error()));
  const std::string& fingerprint = *snapshot.digest_hex;

  const api::DeviceCapabilities capabilities = registration_capabilities();
  api::RegisterDeviceRequest request;
  request.device_identifier = fingerprint;
  request.device_name = name;
  request.os_family = os.family;
  request.os_version = os.version;
  request.app_version = kAppVersion;
  request.capabilities = &capabilities;
  request.pq_kem_alg_id = snapshot.bundle.kem_alg_id;
  request.pq_sig_alg_id = snapshot.bundle.sig_alg_id;
  request.pq_identity_bundle = &snapshot.bundle;

  auto registered = client.register_device(request);
  if (!registered) return api_failure(std::move(registered).error());

  rdp_session::DeviceInfo info;
  info.id = std::move(registered->device_id);
  info.device_name = name;
  info.os_family = os.family;
  info.pq_identity_pubkey_hash = fingerprint;
  if (!os.version.empty()) info.os_version = os.version;
  info.app_version = std::string(kAppVersion);
  info.last_seen_at = std::move(registered->registered_at);
  info.capabilities = nullptr;
  info.is_active = true;
  return write_device_summary(DeviceSummary::from_device_info(std::move(info)));
}

RdpResult<std::string> list_devices(std::string auth_token, const ApiClientFactory& make_client) {
  LM_TRY(check_max_len("auth_token", auth_token, kMaxAuthTokenBytes));
  const api::ApiClient client = make_client(std::move(auth_token));
  api::ListDevicesFilter filter;
  filter.is_active = true;
  auto devices = client.list_devices(filter);
  if (!devices) return api_failure(std::move(devices).error());
  std::vector<DeviceSummary> summaries;
  summaries.reserve(devices->size());
  for (auto& info : *devices) summaries.push_back(DeviceSummary::from_device_info(std::move(info)));
  return write_device_summary_list(summaries);
}

RdpResult<void> trust_device(std::string auth_token, std::string_view viewer_device_id,
                             std::string_view host_device_id, std::string_view expected_pubkey_hash,
                             const json::Value& permissions, const ApiClientFactory& make_client) {
  LM_TRY(check_max_len("auth_token", auth_token, kMaxAuthTokenBytes));
  LM_TRY(check_rdp_id("viewer_device_id", viewer_device_id));
  LM_TRY(check_rdp_id("host_device_id", host_device_id));
  if (!is_lower_hex_digest(expected_pubkey_hash)) {
    return session_failure("expected_pubkey_hash must be 64 lowercase hex characters");
  }
  LM_TRY(check_json_arg_size("permissions", permissions, kMaxPermissionsJsonBytes));
  const api::ApiClient client = make_client(std::move(auth_token));
  api::TrustDeviceRequest request{viewer_device_id, expected_pubkey_hash, &permissions};
  auto reply = client.trust_device(host_device_id, request);
  if (!reply) return api_failure(std::move(reply).error());
  return {};
}

RdpResult<void> untrust_device(std::string auth_token, std::string_view viewer_device_id,
                               std::string_view host_device_id,
                               const ApiClientFactory& make_client) {
  LM_TRY(check_max_len("auth_token", auth_token, kMaxAuthTokenBytes));
  LM_TRY(check_rdp_id("viewer_device_id", viewer_device_id));
  LM_TRY(check_rdp_id("host_device_id", host_device_id));
  const api::ApiClient client = make_client(std::move(auth_token));
  auto reply = client.untrust_device(host_device_id, api::ViewerDeviceRequest{viewer_device_id});
  if (!reply) return api_failure(std::move(reply).error());
  return {};
}

} // namespace lm::rdp
