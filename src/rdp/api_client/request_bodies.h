// The JSON bodies of the remote-desktop API requests, written compactly with their members in
// declared order; an optional member without a value is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace lm::rdp::api {

// The device's public identity bundle in the form the API takes: byte fields as padded
// standard base64.
struct RegistrationBundle {
  std::uint32_t version = 0;
  std::string kem_alg_id;
  std::string sig_alg_id;
  std::vector<std::uint8_t> public_key_kem;
  std::vector<std::uint8_t> public_key_sig;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_until = 0;
  std::optional<std::vector<std::uint8_t>> signature_by_previous;
};

struct RegisterDeviceRequest {
  std::string_view device_identifier;
  std::string_view device_name;
  std::string_view os_family;
  std::string_view os_version;
  std::string_view app_version;
  const json::Generic* capabilities = nullptr;  // written with its keys in byte order
  std::string_view pq_kem_alg_id;
  std::string_view pq_sig_alg_id;
  const RegistrationBundle* pq_identity_bundle = nullptr;
};

struct TrustDeviceRequest {
  std::string_view viewer_device_id;
  std::string_view expected_pubkey_hash;
  const json::Value* permissions = nullptr;  // re-written compactly, keys in byte order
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

std::string write_body(const RegistrationBundle& bundle);
std::string write_body(const RegisterDeviceRequest& request);
std::string write_body(const TrustDeviceRequest& request);
std::string write_body(const ViewerDeviceRequest& request);
std::string write_body(const EndSessionRequest& request);

// "" for an empty filter, else "?" and the pairs is_active, os_family (values percent-encoded).
std::string list_devices_query(const ListDevicesFilter& filter);

// Keeps A-Z a-z 0-9 - . _ ~; every other byte becomes %XX (upper-case hex).
std::string percent_encode_segment(std::string_view text);

}  // namespace lm::rdp::api
