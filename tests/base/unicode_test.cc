#include <gtest/gtest.h>

#include <cstdint>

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

TEST(Unicode, ControlAndFormatRangesEndWhereTheyShould) {
  for (std::uint32_t cp : {0x00, 0x1F, 0x7F, 0x80, 0x9F}) EXPECT_TRUE(is_control(cp)) << cp;
  for (std::uint32_t cp : {0x20, 0x7E, 0xA0}) EXPECT_FALSE(is_control(cp)) << cp;
  for (std::uint32_t cp : {0x061C, 0x200B, 0x200F, 0x2028, 0x202E, 0x2060, 0x206F, 0xFEFF})
    EXPECT_TRUE(is_bidi_or_format(cp)) << cp;
  for (std::uint32_t cp : {0x061B, 0x061D, 0x200A, 0x2010, 0x2027, 0x202F, 0x205F, 0x2070, 0xFEFE})
    EXPECT_FALSE(is_bidi_or_format(cp)) << cp;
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
// The ASCII run is read sixteen and eight bytes at a time, the last eight overlapping: a non-ASCII
// byte, a mark or a malformed sequence must be found at every offset within and across the
// blocks and words, and at the very end.
TEST(Unicode, AsciiRunAndMarksAreFoundAtEveryOffset) {
  for (std::size_t len = 0; len <= 40; ++len) {
    const std::string plain(len, 'a');
    EXPECT_EQ(ascii_prefix_length(plain), len);
    EXPECT_TRUE(is_ascii(plain));
    EXPECT_FALSE(has_combining_marks(plain));
    for (std::size_t at = 0; at <= len; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << len << ", at " << at);
      std::string high = plain;
      high.insert(at, "\xC3\xA9"); // é, no mark
      EXPECT_EQ(ascii_prefix_length(high), at);
      EXPECT_FALSE(is_ascii(high));
      EXPECT_FALSE(has_combining_marks(high));
      EXPECT_TRUE(is_valid_utf8(high));
      std::string bad = plain;
      bad.insert(at, "\xE2\x82"); // a cut sequence
      EXPECT_FALSE(is_valid_utf8(bad));
      std::string marked = high;
      marked.insert(at + 2, "\xCC\x81"); // U+0301 after the é, then ASCII again
      EXPECT_TRUE(has_combining_marks(marked)) << marked;
      std::string late = plain + "\xC3\xA9" + plain;
      late.insert(late.size() - at, "\xCC\x81"); // a mark after a second ASCII run
      EXPECT_TRUE(has_combining_marks(late));
    }
  }
}

} // namespace lm::unicode
