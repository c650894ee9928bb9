// Bodies of the device commands: registration of this machine, the device list, and trust and
// untrust between two devices. Each checks its arguments first, then makes one API call.
// Thread rule: worker threads; each call blocks on its one request.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"
#include "src/rdp/api_client/request_bodies.h"
#include "src/rdp/commands/identity_port.h"
#include "src/rdp/commands/session_error_map.h"

namespace lm::rdp {

inline constexpr std::string_view kAppVersion =
    "1.0.0"; // the application version of the configuration

// What registration reports about this machine.
struct HostOs {
  std::string family;  // "linux"
  std::string version; // from os-release
};
HostOs current_host_os();

// The capabilities sent with a registration.
api::DeviceCapabilities registration_capabilities();

// rdp_register_self: the DeviceSummary of this machine as the platform registered it (JSON text).
[[nodiscard]] RdpResult<std::string> register_self(std::string_view device_name,
                                                   std::string auth_token, IdentityPort& identity,
                                                   const HostOs& os,
                                                   const ApiClientFactory& make_client);

// rdp_list_devices: the active devices as a JSON array of DeviceSummary.
[[nodiscard]] RdpResult<std::string> list_devices(std::string auth_token,
                                                  const ApiClientFactory& make_client);

// rdp_trust_device / rdp_untrust_device: resolve with null.
[[nodiscard]] RdpResult<void>
trust_device(std::string auth_token, std::string_view viewer_device_id,
             std::string_view host_device_id, std::string_view expected_pubkey_hash,
             const json::Value& permissions, const ApiClientFactory& make_client);
[[nodiscard]] RdpResult<void> untrust_device(std::string auth_token,
                                             std::string_view viewer_device_id,
                                             std::string_view host_device_id,
                                             const ApiClientFactory& make_client);

} // namespace lm::rdp
