// The records the platform's remote-desktop API replies are read into: the envelope
// {success, data, error} and its three payloads (a JSON value, RegisterResult, ListResp).
// Each record reads from a JSON object (by field name; unknown members skipped, a field named
// twice refused) or from a JSON array holding the field values in declared order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"

namespace lm::rdp::api {

struct EnvelopeError {
  std::string code;
  std::string message;
};

template <class Payload> struct Envelope {
  bool success = false;
  std::optional<Payload> data; // absent or null: none
  std::optional<EnvelopeError> error;
};

struct RegisterResult {
  std::string device_id;
  std::optional<std::string> registered_at;
};

struct DeviceInfo {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> org_id;
  std::string device_name;
  std::string os_family;
  std::optional<std::string> os_version;
  std::optional<std::string> app_version;
  json::Value capabilities; // null when absent
  std::string pq_identity_pubkey_hash;
  std::optional<std::string> last_seen_at;
  bool is_active = true; // true when absent
};

struct ListResp {
  std::vector<DeviceInfo> devices;
};

// Readers of one JSON value. Errors carry the reader's text ("missing field `devices`",
// "invalid type: null, expected struct DeviceInfo", ...).
[[nodiscard]] Result<EnvelopeError> read_envelope_error(const json::Value &value);
[[nodiscard]] Result<RegisterResult> read_register_result(const json::Value &value);
[[nodiscard]] Result<DeviceInfo> read_device_info(const json::Value &value);
[[nodiscard]] Result<ListResp> read_list_resp(const json::Value &value);
// The JSON-value payload: any value.
[[nodiscard]] Result<json::Value> read_json_payload(const json::Value &value);

namespace internal {
// Fails an array form shorter than `min_len`: "invalid length N, expected {expecting}".
[[nodiscard]] Result<void> check_min_array_len(const json::Value &value, std::size_t min_len,
                                               std::string_view expecting);
} // namespace internal

// An envelope whose `data` is read by `read_payload` (one of the readers above).
template <class Reader>
auto read_envelope(const json::Value &value, Reader &&read_payload) -> Result<
    Envelope<typename decltype(read_payload(std::declval<const json::Value &>()))::value_type>> {
  using Payload = typename decltype(read_payload(std::declval<const json::Value &>()))::value_type;
  static constexpr std::string_view kFields[] = {"success", "data", "error"};
  LM_TRY(internal::check_min_array_len(value, 3, "struct Envelope with 3 elements"));
  LM_TRY_ASSIGN(auto f, json::RecordFields::locate(value, "struct Envelope", kFields));
  Envelope<Payload> out;
  LM_TRY_ASSIGN(out.success, f.required(0, json::read_bool));
  LM_TRY_ASSIGN(out.data, f.optional(1, read_payload));
  LM_TRY_ASSIGN(out.error, f.optional(2, read_envelope_error));
  return out;
}

// Reads a whole reply text (one JSON value, white space around it allowed) with `reader`.
template <class Reader>
auto read_text_as(std::string_view text, Reader &&reader)
    -> decltype(reader(std::declval<const json::Value &>())) {
  LM_TRY_ASSIGN(json::Value value, json::parse_strict(text));
  return reader(value);
}

} // namespace lm::rdp::api
