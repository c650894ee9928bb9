// Base64 of RFC 4648 in the two forms the program speaks, decoded strictly.
//
// kStandardPadded: alphabet "A"-"Z" "a"-"z" "0"-"9" "+" "/", "=" padding required and canonical
// (a multiple of 4 characters, at most two "=" and only at the end).
// kUrlUnpadded: alphabet "A"-"Z" "a"-"z" "0"-"9" "-" "_", no "=" at all, no length that leaves a
// single character over.
// Both: no other character (no white space, no byte of 0x80 or above, no NUL), the spare bits of
// the last character zero, and "" decodes to no bytes. So every accepted text is exactly the
// encoding of its bytes.
//
// Secret keys may pass through: encoding looks its digits up in one aligned 64-byte block (one
// cache line whatever the value), and base64_decode_secret maps characters by arithmetic, with
// no branch or table look-up on the content until it has decided to accept; the other decoders
// use a table and are for public texts. Errors (kInvalidArgument) name the fault and its offset,
// never the text's characters (the text may be a secret).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace lm {

enum class Base64Form { kStandardPadded, kUrlUnpadded };

// Characters of the encoding of `bytes` bytes.
std::size_t base64_encoded_size(std::size_t bytes, Base64Form form);
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form);
inline std::string base64_encode(std::string_view bytes, Base64Form form) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, form);
}
// The same, appended to `out`.
void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes, Base64Form form);

// At least the bytes any text of `chars` characters decodes to.
inline std::size_t base64_decoded_capacity(std::size_t chars) {
  return chars / 4 * 3 + 2;
}
// Decodes into `out` (at least base64_decoded_capacity(text.size()) bytes); the count written.
// On a failure `out` may hold partial output.
[[nodiscard]] Result<std::size_t> base64_decode_into(std::string_view text, Base64Form form,
                                                     std::span<std::uint8_t> out);
[[nodiscard]] Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                              Base64Form form);
// The same, into wiped storage, for secret texts (partial output is wiped on a failure too).
[[nodiscard]] Result<Secret> base64_decode_secret(std::string_view text, Base64Form form);
// The same, as a byte string.
[[nodiscard]] Result<std::string> base64_decode_string(std::string_view text, Base64Form form);

} // namespace lm
