#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "base/utf8.h"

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

TEST(Unicode, DecodeTakesExactlyTheShortestFormOfEachScalarValue) {
  // Every scalar value comes back from its own encoding, whole; a surrogate's encoding is refused.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::string bytes;
    utf8::append(bytes, cp);
    std::size_t pos = 0;
    const auto got = decode_utf8(bytes, pos);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      ASSERT_FALSE(got) << std::hex << static_cast<std::uint32_t>(cp);
      ASSERT_EQ(pos, 0u);
    } else {
      ASSERT_TRUE(got) << std::hex << static_cast<std::uint32_t>(cp);
      ASSERT_EQ(static_cast<std::uint32_t>(*got), static_cast<std::uint32_t>(cp));
      ASSERT_EQ(pos, bytes.size()) << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
  // Every two- and three-byte text that decodes whole is the encoding of what it decodes to, so
  // no overlong form gets through; and the number of them is the number of scalar values of
  // that length.
  std::size_t accepted[4] = {};
  for (std::uint32_t n = 0; n < (1u << 24); ++n) {
    const char three[3] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
      if (len == 2 && (n & 0xFF) != 0) continue; // each pair once
      const std::string_view text(three, len);
      if (static_cast<unsigned char>(text[0]) < 0x80) continue;
      std::size_t pos = 0;
      const auto cp = decode_utf8(text, pos);
      if (!cp) {
        ASSERT_EQ(pos, 0u);
        continue;
      }
      if (pos != len) continue;
      std::string again;
      utf8::append(again, *cp);
      ASSERT_EQ(again, text) << std::hex << n;
      ++accepted[len];
    }
  }
  EXPECT_EQ(accepted[2], 0x800u - 0x80u);
  EXPECT_EQ(accepted[3], 0x10000u - 0x800u - 0x800u);
}

TEST(Unicode, FourByteEdgesAndCutSequences) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> want;
  };
  const Case kCases[] = {
      {"\xf0\x90\x80\x80", 0x10000},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF},
      {"\xf0\x8f\xbf\xbf", {}},
      {"\xf4\x90\x80\x80", {}},
      {"\xf5\x80\x80\x80", {}},
      {"\xf8\x88\x80\x80\x80", {}},
      {"\xf0\x9f\x98", {}},
      {"\xf0\x9f\x98\x41", {}},
      {"\xc1\xbf", {}},
      {"\xe0\x9f\xbf", {}},
      {"\xc2", {}},
      {"\xbf", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    std::size_t pos = 0;
    const auto got = decode_utf8(c.bytes, pos);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(static_cast<std::uint32_t>(*got), static_cast<std::uint32_t>(*c.want));
    }
    EXPECT_EQ(pos, c.want ? c.bytes.size() : 0u);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.want.has_value());
  }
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
