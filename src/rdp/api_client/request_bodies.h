// The JSON bodies of the remote-desktop API requests, written compactly with their members in
// declared order; an optional member without a value is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "loamstead-rdp-crypto/identity/bundle.h"

namespace lm::rdp::api {

// What a device registers it can do; its members are declared in byte order of their names.
struct DeviceCapabilities {
  std::string_view audio_codecs;
  bool can_run_agent = false;
  std::uint32_t max_fps = 0;
  std::string_view max_resolution;
  std::vector<std::string_view> video_codecs;
};

struct RegisterDeviceRequest {
  std::string_view device_identifier;
  std::string_view device_name;
  std::string_view os_family;
  std::string_view os_version;
  std::string_view app_version;
  const DeviceCapabilities* capabilities = nullptr;
  std::string_view pq_kem_alg_id;
  std::string_view pq_sig_alg_id;
  // Written with its byte fields as padded standard base64.
  const rdp_crypto::IdentityBundle* pq_identity_bundle = nullptr;
};

struct TrustDeviceRequest {
  std::string_view viewer_device_id;
  std::string_view expected_pubkey_hash;
  const json::Value* permissions = nullptr; // re-written compactly, keys in byte order
};

struct ViewerDeviceRequest {
  std::string_view viewer_device_id;
};

struct EndSessionRequest {
  std::string_view end_reason;
  std::optional<std::string_view> ice_connection_type;
  std::optional<std::uint64_t> total_bytes_in;
  std::optional<std::uint64_t> total_bytes_out;
};

struct ListDevicesFilter {
  std::optional<std::string> os_family;
  std::optional<bool> is_active;
};

void write_json(json::Writer& w, const DeviceCapabilities& capabilities);

std::string write_body(const rdp_crypto::IdentityBundle& bundle);
std::string write_body(const RegisterDeviceRequest& request);
std::string write_body(const TrustDeviceRequest& request);
std::string write_body(const ViewerDeviceRequest& request);
std::string write_body(const EndSessionRequest& request);

// "" for an empty filter, else "?" and the pairs is_active, os_family (values percent-encoded).
std::string list_devices_query(const ListDevicesFilter& filter);

// Keeps A-Z a-z 0-9 - . _ ~; every other byte becomes %XX (upper-case hex).
std::string percent_encode_segment(std::string_view text);

} // namespace lm::rdp::api
