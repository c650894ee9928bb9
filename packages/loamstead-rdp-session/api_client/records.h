// Records of the remote-desktop API replies: the envelope {success, data, error} and its three
// payload kinds (registration result, device list, any JSON value). Reading only reads: no text
// is trimmed, checked for form or converted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"

namespace lm::rdp_session {

struct EnvelopeError {
  std::string code;
  std::string message;
};

// NOLINTNEXTLINE(bugprone-exception-escape): json::Value's destructor allocates; ours never throw.
struct DeviceInfo {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> org_id;
  std::string device_name;
  std::string os_family;
  std::optional<std::string> os_version;
  std::optional<std::string> app_version;
  json::Value capabilities; // any JSON value; null when absent
  std::string pq_identity_pubkey_hash;
  std::optional<std::string> last_seen_at;
  bool is_active = true; // true when the key is absent (null is an error)
};

struct ListResp {
  std::vector<DeviceInfo> devices;
};

struct RegisterResult {
  std::string device_id;
  std::optional<std::string> registered_at;
};

// success is required; data and error are nothing when absent or null. Nothing ties the three
// together. With the JSON-value payload a present data is never null.
template <class Payload> struct Envelope {
  bool success = false;
  std::optional<Payload> data;
  std::optional<EnvelopeError> error;
};

// Readers of one JSON value inside a larger document (object or array form; see each record's
// array lengths in the implementation). Errors are the JSON layer's texts naming the record or
// the field.
[[nodiscard]] Result<EnvelopeError> read_envelope_error(const json::Value& value);
[[nodiscard]] Result<DeviceInfo> read_device_info(const json::Value& value);
[[nodiscard]] Result<ListResp> read_list_resp(const json::Value& value);
[[nodiscard]] Result<RegisterResult> read_register_result(const json::Value& value);
[[nodiscard]] Result<Envelope<ListResp>> read_list_envelope(const json::Value& value);
[[nodiscard]] Result<Envelope<RegisterResult>> read_register_envelope(const json::Value& value);
[[nodiscard]] Result<Envelope<json::Value>> read_value_envelope(const json::Value& value);

// Readers of a whole reply text: exactly one JSON value, JSON whitespace around it only.
[[nodiscard]] Result<Envelope<ListResp>> parse_list_envelope(std::string_view text);
[[nodiscard]] Result<Envelope<RegisterResult>> parse_register_envelope(std::string_view text);
[[nodiscard]] Result<Envelope<json::Value>> parse_value_envelope(std::string_view text);
[[nodiscard]] Result<ListResp> parse_list_resp(std::string_view text);
[[nodiscard]] Result<RegisterResult> parse_register_result(std::string_view text);

} // namespace lm::rdp_session
