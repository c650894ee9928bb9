#include <string>

#include <gtest/gtest.h>

#include "base/ascii.h"

namespace lm::ascii {
namespace {

TEST(Ascii, OnlyTheAsciiLettersChangeCase) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string lower_text = lowered(every_byte);
  ASSERT_EQ(lower_text.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const int want = b >= 'A' && b <= 'Z' ? b + 32 : b;
    EXPECT_EQ(static_cast<unsigned char>(lower_text[static_cast<std::size_t>(b)]), want) << b;
    EXPECT_EQ(is_letter(static_cast<char>(b)), (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
        << b;
  }
  std::string in_place = "MiXeD \xC3\x84 Case";
  lower_in_place(in_place);
  EXPECT_EQ(in_place, "mixed \xC3\x84 case"); // the bytes of U+00C4 stay as they are
}

TEST(Ascii, CaselessComparisons) {
  struct Case {
    std::string_view a, b;
    bool equal, a_starts_with_b;
  };
  const Case kCases[] = {
      {"Content-Length", "content-length", true, true},
      {"CHUNKED", "chunked", true, true},
      {"", "", true, true},
      {"abc", "abd", false, false},
      {"abc", "ab", false, true},
      {"ab", "abc", false, false},
      {"loamstead://X", "LOAMSTEAD://", false, true},
      {"@", "`", false, false},               // the bytes just before 'A' and 'a'
      {"[", "{", false, false},               // and just after 'Z' and 'z'
      {"\xC3\x84", "\xC3\xA4", false, false}, // non-ASCII letters are not folded
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
    EXPECT_EQ(iequals(c.b, c.a), c.equal);
    EXPECT_EQ(istarts_with(c.a, c.b), c.a_starts_with_b);
  }
}

TEST(Ascii, HexDigitValues) {
  const std::string_view digits = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::size_t at = digits.find(static_cast<char>(b >= 'A' && b <= 'F' ? b + 32 : b));
    const int want = at != std::string_view::npos ? static_cast<int>(at) : -1;
    EXPECT_EQ(hex_value(c), want) << b;
    EXPECT_EQ(is_hex_digit(c), want >= 0) << b;
  }
}

TEST(Ascii, PercentDecodingTakesOnlyCompleteEscapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"a%2Fb", "a/b"},   {"%e2%82%AC", "\xE2\x82\xAC"},
      {"%41%", "A%"},     {"%4", "%4"},
      {"%", "%"},         {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},     {"%2541", "%41"}, // decoded once, never twice
      {"plain", "plain"}, {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.want);
  }
  EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
  EXPECT_EQ(percent_decode("%ff"), "\xff"); // bytes, not checked as UTF-8
}

} // namespace
} // namespace lm::ascii
