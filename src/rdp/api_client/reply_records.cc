#include "src/rdp/api_client/reply_records.h"

#include <fmt/format.h>

namespace lm::rdp::api {

using json::RecordFields;

namespace internal {
Result<void> check_min_array_len(const json::Value &value, std::size_t min_len,
                                 std::string_view expecting) {
  if (!value.is_array() || value.size() >= min_len) return {};
  return fail(ErrorCode::kInvalidArgument,
              fmt::format("invalid length {}, expected {}", value.size(), expecting));
}
} // namespace internal

Result<EnvelopeError> read_envelope_error(const json::Value &value) {
  static constexpr std::string_view kFields[] = {"code", "message"};
  LM_TRY(internal::check_min_array_len(value, 2, "struct EnvelopeError with 2 elements"));
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct EnvelopeError", kFields));
  EnvelopeError out;
  LM_TRY_ASSIGN(out.code, f.required(0, json::read_text));
  LM_TRY_ASSIGN(out.message, f.required(1, json::read_text));
  return out;
}

Result<RegisterResult> read_register_result(const json::Value &value) {
  static constexpr std::string_view kFields[] = {"device_id", "registered_at"};
  LM_TRY(internal::check_min_array_len(value, 1, "struct RegisterResult with 2 elements"));
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct RegisterResult", kFields));
  RegisterResult out;
  LM_TRY_ASSIGN(out.device_id, f.required(0, json::read_text));
  LM_TRY_ASSIGN(out.registered_at, f.optional(1, json::read_text));
  return out;
}

Result<DeviceInfo> read_device_info(const json::Value &value) {
  static constexpr std::string_view kFields[] = {
      "id",           "user_id",      "org_id",
      "device_name",  "os_family",    "os_version",
      "app_version",  "capabilities", "pq_identity_pubkey_hash",
      "last_seen_at", "is_active"};
  LM_TRY(internal::check_min_array_len(value, 9, "struct DeviceInfo with 11 elements"));
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct DeviceInfo", kFields));
  DeviceInfo out;
  LM_TRY_ASSIGN(out.id, f.required(0, json::read_text));
  LM_TRY_ASSIGN(out.user_id, f.optional(1, json::read_text));
  LM_TRY_ASSIGN(out.org_id, f.optional(2, json::read_text));
  LM_TRY_ASSIGN(out.device_name, f.required(3, json::read_text));
  LM_TRY_ASSIGN(out.os_family, f.required(4, json::read_text));
  LM_TRY_ASSIGN(out.os_version, f.optional(5, json::read_text));
  LM_TRY_ASSIGN(out.app_version, f.optional(6, json::read_text));
  LM_TRY_ASSIGN(out.capabilities, f.defaulted(7, json::read_any, json::Value(nullptr)));
  LM_TRY_ASSIGN(out.pq_identity_pubkey_hash, f.required(8, json::read_text));
  LM_TRY_ASSIGN(out.last_seen_at, f.optional(9, json::read_text));
  LM_TRY_ASSIGN(out.is_active, f.defaulted(10, json::read_bool, true));
  return out;
}

Result<ListResp> read_list_resp(const json::Value &value) {
  static constexpr std::string_view kFields[] = {"devices"};
  LM_TRY(internal::check_min_array_len(value, 1, "struct ListResp with 1 element"));
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct ListResp", kFields));
  ListResp out;
  LM_TRY_ASSIGN(out.devices, f.required(0, [](const json::Value &v) {
    return json::read_list(v, read_device_info);
  }));
  return out;
}

Result<json::Value> read_json_payload(const json::Value &value) { return value; }

} // namespace lm::rdp::api
