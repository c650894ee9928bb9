// Strict base64url and the JWK text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/device_factor/base64url.h"
#include "src/device_factor/device_key.h"
#include "tests/device_factor/p256_check.h"

namespace lm::device_factor {
namespace {

using test::hex;

struct DecodeCase {
  std::string_view name;
  std::string_view text;
  std::string_view want; // hex of the bytes, or "error: <part of the message>"
};

const DecodeCase kDecodeCases[] = {
    {"empty", "", ""},
    {"one_byte", "AA", "00"},
    {"two_bytes", "AAE", "0001"},
    {"three_bytes", "AAEC", "000102"},
    {"url_safe_symbols", "-_8", "fbff"},
    {"hello", "aGVsbG8", "68656c6c6f"},
    {"padding", "AA==", "error: padding (\"=\") at offset 2"},
    {"padding_full_group", "aGVsbG8=", "error: padding"},
    {"plus", "AA+A", "error: character at offset 2 is not in the URL-safe base64 alphabet"},
    {"slash", "/w", "error: character at offset 0 is not in the URL-safe base64 alphabet"},
    {"blank", "AA A", "error: offset 2"},
    {"non_ascii", "AA\xc3\xa9", "error: offset 2"},
    {"nul", std::string_view("AA\0A", 4), "error: offset 2"},
    {"one_left_over", "A", "error: invalid length 1"},
    {"five_chars", "AAAAA", "error: invalid length 5"},
    {"trailing_bits_of_one_byte", "AB", "error: non-zero trailing bits"},
    {"trailing_bits_of_two_bytes", "aGl", "error: non-zero trailing bits"},
};

TEST(Base64url, DecodesStrictly) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    auto plain = base64url_decode(c.text);
    auto secret = base64url_decode_secret(c.text);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(plain);
      ASSERT_FALSE(secret);
      EXPECT_NE(plain.error().message.find(c.want.substr(7)), std::string::npos)
          << plain.error().message;
      EXPECT_EQ(plain.error(), secret.error());
      continue;
    }
    ASSERT_TRUE(plain) << plain.error().message;
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ(hex(*plain), c.want);
    EXPECT_EQ(hex(secret->bytes()), c.want);
  }
}

TEST(Base64url, EncodesEveryLengthWithoutPaddingAndRoundTrips) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t n = 0; n <= 66; ++n) {
    SCOPED_TRACE(n);
    std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(0xf0 + n * 37));
  }
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
}

TEST(Jwk, IsCompactWithMembersInOrder) {
  std::vector<std::uint8_t> x(32, 0), y(32, 0xff);
  x[31] = 1;
  EXPECT_EQ(p256_jwk_json(x, y),
            R"({"kty":"EC","crv":"P-256","x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE",)"
            R"("y":"__________________________________________8"})");
  // Coordinates are encoded as given, whatever their length.
  EXPECT_EQ(p256_jwk_json(std::vector<std::uint8_t>{0xfb, 0xff}, std::vector<std::uint8_t>{}),
            R"({"kty":"EC","crv":"P-256","x":"-_8","y":""})");
}

} // namespace
} // namespace lm::device_factor
