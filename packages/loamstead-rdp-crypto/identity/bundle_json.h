// JSON forms of the identity records: compact writing in declaration order with byte buffers as
// arrays of decimal bytes, and reading from the object or the array form. Shared by the bundle
// and by the persisted identity built on it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "base/result.h"
#include "loamstead-rdp-crypto/identity/bundle.h"

namespace lm::rdp_crypto {

// Writes `[1,2,3]` (an empty buffer gives `[]`).
void write_json_bytes(json::Writer& w, std::span<const std::uint8_t> bytes);
// Writes the bundle as one compact object, all eight members in order (an absent signature as
// null).
void write_json(json::Writer& w, const IdentityBundle& bundle);
// Writes a JSON array of bundles.
void write_json(json::Writer& w, std::span<const IdentityBundle> bundles);
// Appends the bundle's object to `out`.
void identity_bundle_to_json(std::string& out, const IdentityBundle& bundle);

// A byte buffer: an array of integers 0..255, or a string whose bytes become the buffer. Any
// other type: "invalid type: ..., expected byte array".
[[nodiscard]] Result<std::vector<std::uint8_t>> read_json_bytes(const json::Value& value);
// Null is absent; anything else is read as a byte buffer (so [] is present and empty).
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>>
read_json_optional_bytes(const json::Value& value);
// All eight fields required (the signature may be null but must be there); exactly eight values
// in the array form.
[[nodiscard]] Result<IdentityBundle> identity_bundle_from_json(const json::Value& value);
// A JSON array of bundles in either form ("expected a sequence" for any other type).
[[nodiscard]] Result<std::vector<IdentityBundle>> bundle_list_from_json(const json::Value& value);

} // namespace lm::rdp_crypto
