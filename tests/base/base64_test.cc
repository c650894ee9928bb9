#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/support/base64_cases.h"

namespace lm {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(Base64, RefusesEveryTextOfTheRejectionTable) {
  for (const auto& c : test::kBase64Rejections) {
    SCOPED_TRACE(c.name);
    auto plain = base64_decode(c.text, c.form);
    auto secret = base64_decode_secret(c.text, c.form);
    auto text = base64_decode_string(c.text, c.form);
    ASSERT_FALSE(plain) << "decoded " << plain->size() << " bytes";
    EXPECT_EQ(plain.error(), (Error{ErrorCode::kInvalidArgument, std::string(c.error)}));
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error(), plain.error());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), plain.error());
  }
}

TEST(Base64, DecodesCanonicalTextsOfBothForms) {
  struct Case {
    std::string_view text;
    Base64Form form;
    std::string_view bytes;
  };
  const Case kCases[] = {
      {"", Base64Form::kStandardPadded, ""},
      {"", Base64Form::kUrlUnpadded, ""},
      {"QQ==", Base64Form::kStandardPadded, "A"},
      {"QUI=", Base64Form::kStandardPadded, "AB"},
      {"QUJD", Base64Form::kStandardPadded, "ABC"},
      {"+/8=", Base64Form::kStandardPadded, "\xfb\xff"},
      {"-_8", Base64Form::kUrlUnpadded, "\xfb\xff"},
      {"aGVsbG8", Base64Form::kUrlUnpadded, "hello"},
      {"aGVsbG8=", Base64Form::kStandardPadded, "hello"},
      {"AAAA", Base64Form::kStandardPadded, std::string_view("\0\0\0", 3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto plain = base64_decode(c.text, c.form);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(as_text(*plain), c.bytes);
    auto secret = base64_decode_secret(c.text, c.form);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->view(), c.bytes);
    EXPECT_EQ(base64_encode(c.bytes, c.form), c.text);
  }
}

TEST(Base64, EncodesEveryLengthAndEveryByteValueAndRoundTrips) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t n = 0; n <= 300; ++n) {
    for (Base64Form form : {Base64Form::kStandardPadded, Base64Form::kUrlUnpadded}) {
      SCOPED_TRACE(n);
      std::string text = base64_encode(bytes, form);
      EXPECT_EQ(text.size(), base64_encoded_size(n, form));
      EXPECT_EQ(text.size(),
                form == Base64Form::kStandardPadded ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3);
      auto back = base64_decode(text, form);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, bytes);
    }
    bytes.push_back(static_cast<std::uint8_t>(n * 97 + 13));
  }
  // The RFC 4648 test vectors.
  const std::pair<std::string_view, std::string_view> kVectors[] = {
      {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : kVectors)
    EXPECT_EQ(base64_encode(plain, Base64Form::kStandardPadded), encoded);
  std::string appended = "x:";
  base64_encode_append(appended, std::vector<std::uint8_t>{0xfb, 0xff}, Base64Form::kUrlUnpadded);
  EXPECT_EQ(appended, "x:-_8");
}

TEST(Base64, EveryAsciiSymbolOutsideTheAlphabetIsRefusedInEachPosition) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (Base64Form form : {Base64Form::kStandardPadded, Base64Form::kUrlUnpadded}) {
      const std::string symbols = form == Base64Form::kStandardPadded ? "+/" : "-_";
      const bool member =
          alphabet.find(c) != std::string::npos || symbols.find(c) != std::string::npos;
      for (std::size_t at = 0; at < 4; ++at) {
        std::string text = "AAAA";
        text[at] = c;
        SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
        // "=" is only ever padding; "AAA=" would need zero spare bits, which "A" gives.
        if (c == '=') continue;
        EXPECT_EQ(base64_decode(text, form).has_value(), member);
      }
    }
  }
}

} // namespace
} // namespace lm
