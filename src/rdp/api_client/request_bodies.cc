#include "src/rdp/api_client/request_bodies.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace lm::rdp::api {
namespace {

void member(std::string& out, std::string_view key, std::string_view raw_json) {
  if (out.size() > 1) out += ',';
  out += json::quote(key);
  out += ':';
  out += raw_json;
}

void text_member(std::string& out, std::string_view key, std::string_view text) {
  member(out, key, json::quote(text));
}

} // namespace

std::string write_body(const rdp_crypto::IdentityBundle& b) {
  std::string out = "{";
  member(out, "version", std::to_string(b.version));
  text_member(out, "kem_alg_id", b.kem_alg_id);
  text_member(out, "sig_alg_id", b.sig_alg_id);
  text_member(out, "public_key_kem", base64_encode(b.public_key_kem, Base64Form::kStandardPadded));
  text_member(out, "public_key_sig", base64_encode(b.public_key_sig, Base64Form::kStandardPadded));
  member(out, "valid_from", std::to_string(b.valid_from));
  member(out, "valid_until", std::to_string(b.valid_until));
  if (b.signature_by_previous)
    text_member(out, "signature_by_previous",
                base64_encode(*b.signature_by_previous, Base64Form::kStandardPadded));
  out += '}';
  return out;
}

std::string write_body(const RegisterDeviceRequest& r) {
  std::string out = "{";
  text_member(out, "device_identifier", r.device_identifier);
  text_member(out, "device_name", r.device_name);
  text_member(out, "os_family", r.os_family);
  text_member(out, "os_version", r.os_version);
  text_member(out, "app_version", r.app_version);
  member(out, "capabilities", r.capabilities ? json::write(*r.capabilities) : "null");
  text_member(out, "pq_kem_alg_id", r.pq_kem_alg_id);
  text_member(out, "pq_sig_alg_id", r.pq_sig_alg_id);
  member(out, "pq_identity_bundle",
         r.pq_identity_bundle ? write_body(*r.pq_identity_bundle) : "null");
  out += '}';
  return out;
}

std::string write_body(const TrustDeviceRequest& r) {
  std::string out = "{";
  text_member(out, "viewer_device_id", r.viewer_device_id);
  text_member(out, "expected_pubkey_hash", r.expected_pubkey_hash);
  member(out, "permissions",
         r.permissions ? json::write(json::to_generic(*r.permissions)) : "null");
  out += '}';
  return out;
}

std::string write_body(const ViewerDeviceRequest& r) {
  std::string out = "{";
  text_member(out, "viewer_device_id", r.viewer_device_id);
  out += '}';
  return out;
}

std::string write_body(const EndSessionRequest& r) {
  std::string out = "{";
  text_member(out, "end_reason", r.end_reason);
  if (r.ice_connection_type) text_member(out, "ice_connection_type", *r.ice_connection_type);
  if (r.total_bytes_in) member(out, "total_bytes_in", std::to_string(*r.total_bytes_in));
  if (r.total_bytes_out) member(out, "total_bytes_out", std::to_string(*r.total_bytes_out));
  out += '}';
  return out;
}

std::string list_devices_query(const ListDevicesFilter& filter) {
  std::string query;
  auto pair = [&query](std::string_view key, std::string_view value) {
    query += query.empty() ? '?' : '&';
    query += key;
    query += '=';
    query += percent_encode_segment(value);
  };
  if (filter.is_active) pair("is_active", *filter.is_active ? "true" : "false");
  if (filter.os_family) pair("os_family", *filter.os_family);
  return query;
}

std::string percent_encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

} // namespace lm::rdp::api
