#include "src/device_factor/base64url.h"

#include <sodium.h>

#include <string>

namespace lm::device_factor {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Why a text the decoder refused is not strict base64url.
Error refusal(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      return {ErrorCode::kInvalidArgument,
              "padding (\"=\") at offset " + std::to_string(i) + " is not allowed"};
    }
    if (!in_alphabet(text[i])) {
      return {ErrorCode::kInvalidArgument, "character at offset " + std::to_string(i) +
                                               " is not in the URL-safe base64 alphabet"};
    }
  }
  if (text.size() % 4 == 1) {
    return {ErrorCode::kInvalidArgument,
            "invalid length " + std::to_string(text.size()) + " (a single character left over)"};
  }
  return {ErrorCode::kInvalidArgument, "non-zero trailing bits in the last character"};
}

// libsodium's decoder is strict in these ways (and constant-time over the text), except that
// 1.0.18 takes bytes of 0x80 and above for alphabet characters; those are refused first.
Result<std::size_t> decode_into(std::string_view text, std::uint8_t* out, std::size_t capacity) {
  unsigned high_bits = 0;
  for (char c : text) high_bits |= static_cast<unsigned char>(c);
  if ((high_bits & 0x80u) != 0) return tl::unexpected<Error>(refusal(text));
  std::size_t length = 0;
  if (sodium_base642bin(out, capacity, text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return tl::unexpected<Error>(refusal(text));
  }
  return length;
}

std::size_t max_decoded(std::size_t chars) { return chars / 4 * 3 + 2; }

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  std::vector<std::uint8_t> out(max_decoded(text.size()));
  LM_TRY_ASSIGN(std::size_t length, decode_into(text, out.data(), out.size()));
  out.resize(length);
  return out;
}

Result<Secret> base64url_decode_secret(std::string_view text) {
  Secret out;
  std::string& buffer = out.mutable_value();
  buffer.resize(max_decoded(text.size()));
  LM_TRY_ASSIGN(std::size_t length,
                decode_into(text, reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
  // Shrinking keeps the one buffer, which the Secret wipes whole.
  buffer.resize(length);
  return out;
}

}  // namespace lm::device_factor
