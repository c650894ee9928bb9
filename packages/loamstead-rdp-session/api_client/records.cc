#include "loamstead-rdp-session/api_client/records.h"

#include "loamstead-rdp-crypto/record_forms.h"

namespace lm::rdp_session {

namespace {

constexpr json::RecordTable kEnvelopeError{
    "struct EnvelopeError",
    json::required("code", &EnvelopeError::code, json::read_text),
    json::required("message", &EnvelopeError::message, json::read_text),
};

constexpr json::RecordTable kDeviceInfo{
    "struct DeviceInfo",
    json::required("id", &DeviceInfo::id, json::read_text),
    json::optional("user_id", &DeviceInfo::user_id, json::read_text),
    json::optional("org_id", &DeviceInfo::org_id, json::read_text),
    json::required("device_name", &DeviceInfo::device_name, json::read_text),
    json::required("os_family", &DeviceInfo::os_family, json::read_text),
    json::optional("os_version", &DeviceInfo::os_version, json::read_text),
    json::optional("app_version", &DeviceInfo::app_version, json::read_text),
    json::defaulted("capabilities", &DeviceInfo::capabilities, json::read_any),
    json::required("pq_identity_pubkey_hash", &DeviceInfo::pq_identity_pubkey_hash,
                   json::read_text),
    json::optional("last_seen_at", &DeviceInfo::last_seen_at, json::read_text),
    json::defaulted("is_active", &DeviceInfo::is_active, json::read_bool),
};

constexpr json::RecordTable kListResp{
    "struct ListResp",
    json::required("devices", &ListResp::devices,
                   [](const json::Value& v) { return json::read_list(v, read_device_info); }),
};

constexpr json::RecordTable kRegisterResult{
    "struct RegisterResult",
    json::required("device_id", &RegisterResult::device_id, json::read_text),
    json::optional("registered_at", &RegisterResult::registered_at, json::read_text),
};

template <class Payload, auto kReadPayload>
constexpr json::RecordTable kEnvelope{
    "struct Envelope",
    json::required("success", &Envelope<Payload>::success, json::read_bool),
    json::optional("data", &Envelope<Payload>::data, kReadPayload),
    json::optional("error", &Envelope<Payload>::error, read_envelope_error),
};

} // namespace

using rdp_crypto::read_record;

Result<EnvelopeError> read_envelope_error(const json::Value& value) {
  return read_record(value, kEnvelopeError);
}

Result<DeviceInfo> read_device_info(const json::Value& value) {
  // The array form may leave off last_seen_at and is_active.
  return read_record(value, kDeviceInfo, 9);
}

Result<ListResp> read_list_resp(const json::Value& value) {
  return read_record(value, kListResp);
}

Result<RegisterResult> read_register_result(const json::Value& value) {
  // The array form may leave off registered_at.
  return read_record(value, kRegisterResult, 1);
}

namespace {

template <class T, class Reader>
[[nodiscard]] Result<T> parse_whole(std::string_view text, Reader&& reader) {
  LM_TRY_ASSIGN(json::Value doc, json::parse_strict(text));
  return reader(doc);
}

} // namespace

Result<Envelope<ListResp>> read_list_envelope(const json::Value& value) {
  return read_record(value, kEnvelope<ListResp, read_list_resp>);
}
Result<Envelope<RegisterResult>> read_register_envelope(const json::Value& value) {
  return read_record(value, kEnvelope<RegisterResult, read_register_result>);
}
Result<Envelope<json::Value>> read_value_envelope(const json::Value& value) {
  return read_record(value, kEnvelope<json::Value, json::read_any>);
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
