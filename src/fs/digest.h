// SHA-256 as lowercase hex, the exact comparison of page-supplied digests, and the standard
// base64 of file bytes (strict when decoding), all over the one SHA-256 and base64 of base/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/sha256.h"

namespace lm::fs {

// Streaming SHA-256 and the digest of bytes as 64 lowercase hex digits.
using lm::Sha256;
using lm::sha256_hex;

// Whether the page's digest equals ours: same length, then every byte compared without stopping
// at the first difference. Exact text: uppercase hex or padding does not match.
bool digest_matches(std::string_view supplied, std::string_view computed);

// Standard alphabet with "=" padding.
inline std::string base64_encode(std::string_view bytes) {
  return lm::base64_encode(bytes, Base64Form::kStandardPadded);
}
// The same, appended to `out`.
inline void base64_append(std::string& out, std::string_view bytes) {
  lm::base64_encode_append(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                           Base64Form::kStandardPadded);
}
// Standard alphabet; padding required and correct, no other character (no white space, no
// URL-safe letters, no byte of 0x80 or above), spare bits zero. "" decodes to no bytes. nullopt
// when any rule fails.
inline std::optional<std::string> base64_decode_strict(std::string_view text) {
  auto bytes = lm::base64_decode_string(text, Base64Form::kStandardPadded);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

} // namespace lm::fs
