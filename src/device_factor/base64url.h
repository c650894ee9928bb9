// URL-safe base64 without padding (RFC 4648 section 5), decoded strictly: no "=", nothing outside
// A-Z a-z 0-9 "-" "_", no length leaving a single character over, no non-zero trailing bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace lm::device_factor {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Errors (kInvalidArgument) name the fault and where it is, never the text's characters (the
// text may be a secret).
[[nodiscard]] Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);
// The same, into wiped storage, for secret texts.
[[nodiscard]] Result<Secret> base64url_decode_secret(std::string_view text);

}  // namespace lm::device_factor
