#include <gtest/gtest.h>

#include "base/unicode.h"

namespace lm::unicode {
namespace {

TEST(Unicode, TrimRemovesEveryWhiteSpaceCharacterAtTheEndsOnly) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case kCases[] = {
      {"ascii", " \t\n\v\f\r x y \r\n", "x y"},
      {"nel_nbsp", "\u0085\u00a0x\u00a0", "x"},
      {"ogham_en_quad", "\u1680\u2000\u200ax\u2028\u2029", "x"},
      {"narrow_math_ideo", "\u202f\u205f\u3000x\u3000", "x"},
      {"zero_width_space_is_not_white", "\u200bx", "\u200bx"},
      {"all_white", " \u3000\t", ""},
      {"empty", "", ""},
      {"invalid_utf8_kept", " \xffx ", "\xffx"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.in), c.want);
  }
}

TEST(Unicode, CutNeverSplitsACharacter) {
  std::string s = "ab\u00e9\u20ac"; // 2 + 2 + 3 bytes
  EXPECT_EQ(cut_at_char_boundary(s, 100), s);
  EXPECT_EQ(cut_at_char_boundary(s, 3), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 4), "ab\u00e9");
  EXPECT_EQ(cut_at_char_boundary(s, 6), "ab\u00e9");
  EXPECT_EQ(cut_at_char_boundary(s, 0), "");
}

TEST(Unicode, DecodeRefusesMalformedSequences) {
  for (std::string_view bad :
       {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  EXPECT_TRUE(is_valid_utf8("plain \u00e9 \U0001F600"));
  EXPECT_TRUE(is_mark(0x0301));
  EXPECT_FALSE(is_mark('a'));
}

} // namespace
} // namespace lm::unicode

namespace lm::unicode {
namespace {

TEST(Unicode, LossyConversionReplacesEachBadByte) {
  EXPECT_EQ(to_utf8_lossy("ok \u00e9"), "ok \u00e9");
  EXPECT_EQ(to_utf8_lossy("a\xff"
                          "b"),
            "a\uFFFDb");
  EXPECT_EQ(to_utf8_lossy("\xe2\x82"), "\uFFFD\uFFFD");
  EXPECT_EQ(to_utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_TRUE(is_valid_utf8(to_utf8_lossy("\xc0\xaf\xf4\x90\x80\x80x")));
}

} // namespace
} // namespace lm::unicode
