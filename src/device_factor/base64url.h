// The device factor's base64url: RFC 4648 section 5 without padding, decoded strictly (base/
// base64.h: no "=", nothing outside A-Z a-z 0-9 "-" "_", no byte of 0x80 or above, no length
// leaving a single character over, no non-zero trailing bits).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"

namespace lm::device_factor {

inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Form::kUrlUnpadded);
}

// Errors (kInvalidArgument) name the fault and where it is, never the text's characters (the
// text may be a secret).
[[nodiscard]] inline Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Form::kUrlUnpadded);
}
// The same, into wiped storage, for secret texts.
[[nodiscard]] inline Result<Secret> base64url_decode_secret(std::string_view text) {
  return base64_decode_secret(text, Base64Form::kUrlUnpadded);
}

} // namespace lm::device_factor
