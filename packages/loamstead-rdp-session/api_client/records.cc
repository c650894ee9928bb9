#include "loamstead-rdp-session/api_client/records.h"

#include "loamstead-rdp-crypto/record_forms.h"

namespace lm::rdp_session {

using rdp_crypto::locate_record;

Result<EnvelopeError> read_envelope_error(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"code", "message"};
  LM_TRY_ASSIGN(auto f, locate_record(value, "struct EnvelopeError", kFields));
  EnvelopeError e;
  LM_TRY_ASSIGN(e.code, f.required(json::field(kFields, "code"), json::read_text));
  LM_TRY_ASSIGN(e.message, f.required(json::field(kFields, "message"), json::read_text));
  return e;
}

Result<DeviceInfo> read_device_info(const json::Value& value) {
  static constexpr std::string_view kFields[] = {
      "id",           "user_id",      "org_id",
      "device_name",  "os_family",    "os_version",
      "app_version",  "capabilities", "pq_identity_pubkey_hash",
      "last_seen_at", "is_active"};
  // The array form may leave off last_seen_at and is_active.
  LM_TRY_ASSIGN(auto f, locate_record(value, "struct DeviceInfo", kFields, 9));
  DeviceInfo d;
  LM_TRY_ASSIGN(d.id, f.required(json::field(kFields, "id"), json::read_text));
  LM_TRY_ASSIGN(d.user_id, f.optional(json::field(kFields, "user_id"), json::read_text));
  LM_TRY_ASSIGN(d.org_id, f.optional(json::field(kFields, "org_id"), json::read_text));
  LM_TRY_ASSIGN(d.device_name, f.required(json::field(kFields, "device_name"), json::read_text));
  LM_TRY_ASSIGN(d.os_family, f.required(json::field(kFields, "os_family"), json::read_text));
  LM_TRY_ASSIGN(d.os_version, f.optional(json::field(kFields, "os_version"), json::read_text));
  LM_TRY_ASSIGN(d.app_version, f.optional(json::field(kFields, "app_version"), json::read_text));
  LM_TRY_ASSIGN(d.capabilities,
                f.defaulted(json::field(kFields, "capabilities"), json::read_any, json::Value()));
  LM_TRY_ASSIGN(d.pq_identity_pubkey_hash,
                f.required(json::field(kFields, "pq_identity_pubkey_hash"), json::read_text));
  LM_TRY_ASSIGN(d.last_seen_at, f.optional(json::field(kFields, "last_seen_at"), json::read_text));
  LM_TRY_ASSIGN(d.is_active, f.defaulted(json::field(kFields, "is_active"), json::read_bool, true));
  return d;
}

Result<ListResp> read_list_resp(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"devices"};
  LM_TRY_ASSIGN(auto f, locate_record(value, "struct ListResp", kFields));
  ListResp r;
  LM_TRY_ASSIGN(r.devices, f.required(json::field(kFields, "devices"), [](const json::Value& v) {
    return json::read_list(v, read_device_info);
  }));
  return r;
}

Result<RegisterResult> read_register_result(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"device_id", "registered_at"};
  LM_TRY_ASSIGN(auto f, locate_record(value, "struct RegisterResult", kFields, 1));
  RegisterResult r;
  LM_TRY_ASSIGN(r.device_id, f.required(json::field(kFields, "device_id"), json::read_text));
  LM_TRY_ASSIGN(r.registered_at,
                f.optional(json::field(kFields, "registered_at"), json::read_text));
  return r;
}

namespace {

template <class Payload, class Reader>
Result<Envelope<Payload>> read_envelope(const json::Value& value, Reader&& payload) {
  static constexpr std::string_view kFields[] = {"success", "data", "error"};
  LM_TRY_ASSIGN(auto f, locate_record(value, "struct Envelope", kFields));
  Envelope<Payload> e;
  LM_TRY_ASSIGN(e.success, f.required(json::field(kFields, "success"), json::read_bool));
  LM_TRY_ASSIGN(e.data, f.optional(json::field(kFields, "data"), payload));
  LM_TRY_ASSIGN(e.error, f.optional(json::field(kFields, "error"), read_envelope_error));
  return e;
}

template <class T, class Reader> Result<T> parse_whole(std::string_view text, Reader&& reader) {
  LM_TRY_ASSIGN(json::Value doc, json::parse_strict(text));
  return reader(doc);
}

} // namespace

Result<Envelope<ListResp>> read_list_envelope(const json::Value& value) {
  return read_envelope<ListResp>(value, read_list_resp);
}
Result<Envelope<RegisterResult>> read_register_envelope(const json::Value& value) {
  return read_envelope<RegisterResult>(value, read_register_result);
}
Result<Envelope<json::Value>> read_value_envelope(const json::Value& value) {
  return read_envelope<json::Value>(value, json::read_any);
}

Result<Envelope<ListResp>> parse_list_envelope(std::string_view text) {
  return parse_whole<Envelope<ListResp>>(text, read_list_envelope);
}
Result<Envelope<RegisterResult>> parse_register_envelope(std::string_view text) {
  return parse_whole<Envelope<RegisterResult>>(text, read_register_envelope);
}
Result<Envelope<json::Value>> parse_value_envelope(std::string_view text) {
  return parse_whole<Envelope<json::Value>>(text, read_value_envelope);
}
Result<ListResp> parse_list_resp(std::string_view text) {
  return parse_whole<ListResp>(text, read_list_resp);
}
Result<RegisterResult> parse_register_result(std::string_view text) {
  return parse_whole<RegisterResult>(text, read_register_result);
}

} // namespace lm::rdp_session
