#include "src/rdp/api_client/request_bodies.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace lm::rdp::api {
namespace {

// The bundle as the API takes it: its byte fields as padded standard base64, an absent
// signature left out.
void write_json_base64(json::Writer& w, const rdp_crypto::IdentityBundle& b) {
  w.open_object();
  w.field("version", b.version);
  w.field("kem_alg_id", b.kem_alg_id);
  w.field("sig_alg_id", b.sig_alg_id);
  w.field("public_key_kem", base64_encode(b.public_key_kem, Base64Form::kStandardPadded));
  w.field("public_key_sig", base64_encode(b.public_key_sig, Base64Form::kStandardPadded));
  w.field("valid_from", b.valid_from);
  w.field("valid_until", b.valid_until);
  if (b.signature_by_previous) {
    w.field("signature_by_previous",
            base64_encode(*b.signature_by_previous, Base64Form::kStandardPadded));
  }
  w.close_object();
}

} // namespace

void write_json(json::Writer& w, const DeviceCapabilities& c) {
  w.open_object();
  w.field("audio_codecs", c.audio_codecs);
  w.field("can_run_agent", c.can_run_agent);
  w.field("max_fps", c.max_fps);
  w.field("max_resolution", c.max_resolution);
  w.key("video_codecs").open_array();
  for (std::string_view codec : c.video_codecs) w.value(codec);
  w.close_array();
  w.close_object();
}

std::string write_body(const rdp_crypto::IdentityBundle& b) {
  std::string out;
  json::Writer w(out);
  write_json_base64(w, b);
  return out;
}

std::string write_body(const RegisterDeviceRequest& r) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("device_identifier", r.device_identifier);
  w.field("device_name", r.device_name);
  w.field("os_family", r.os_family);
  w.field("os_version", r.os_version);
  w.field("app_version", r.app_version);
  w.key("capabilities");
  if (r.capabilities != nullptr) {
    write_json(w, *r.capabilities);
  } else {
    w.null();
  }
  w.field("pq_kem_alg_id", r.pq_kem_alg_id);
  w.field("pq_sig_alg_id", r.pq_sig_alg_id);
  w.key("pq_identity_bundle");
  if (r.pq_identity_bundle != nullptr) {
    write_json_base64(w, *r.pq_identity_bundle);
  } else {
    w.null();
  }
  w.close_object();
  return out;
}

std::string write_body(const TrustDeviceRequest& r) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("viewer_device_id", r.viewer_device_id);
  w.field("expected_pubkey_hash", r.expected_pubkey_hash);
  // The page's own document, passed on with its keys in byte order.
  w.key("permissions");
  if (r.permissions != nullptr) {
    w.json(json::to_generic(*r.permissions));
  } else {
    w.null();
  }
  w.close_object();
  return out;
}

std::string write_body(const ViewerDeviceRequest& r) {
  std::string out;
  json::Writer w(out);
  w.open_object().field("viewer_device_id", r.viewer_device_id).close_object();
  return out;
}

std::string write_body(const EndSessionRequest& r) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("end_reason", r.end_reason);
  w.optional_field("ice_connection_type", r.ice_connection_type);
  w.optional_field("total_bytes_in", r.total_bytes_in);
  w.optional_field("total_bytes_out", r.total_bytes_out);
  w.close_object();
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
