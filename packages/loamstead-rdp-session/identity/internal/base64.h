// Standard base64 (RFC 4648 alphabet, "=" padding) through libsodium, whose decoder is constant
// time, requires canonical padding and refuses non-zero spare bits in the last character.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace lm::rdp_session::internal {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The decoded bytes in a wiping holder; kInvalidArgument "invalid base64 text" on any fault.
[[nodiscard]] Result<Secret> base64_decode(std::string_view text);

}  // namespace lm::rdp_session::internal
