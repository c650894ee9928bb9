#include <string>

#include <gtest/gtest.h>

#include "base/debug_quote.h"

namespace lm {
namespace {

// The same texts under both escape sets: they agree on ASCII and differ on C1 controls, bidi
// and format characters and bytes of invalid UTF-8.
TEST(DebugQuote, EachEscapeSetWritesItsOwnForm) {
  struct Case {
    std::string name;
    std::string in, ascii_controls, controls_and_format;
  };
  const Case kCases[] = {
      {"short escapes", "a\\b\tc\"d\r\n", R"("a\\b\tc\"d\r\n")", R"("a\\b\tc\"d\r\n")"},
      {"nul", std::string("x\0y", 3), R"("x\0y")", R"("x\0y")"},
      {"other c0 and del", "\x07\x1b\x7f", R"("\u{7}\u{1b}\u{7f}")", R"("\u{7}\u{1b}\u{7f}")"},
      {"printable", "ok \u00e9 \U0001F600", "\"ok \u00e9 \U0001F600\"", "\"ok \u00e9 \U0001F600\""},
      {"c1 control", "\u0085", "\"\u0085\"", R"("\u{85}")"},
      {"bidi and format", "\u061c\u200b\u202e\u2060\ufeff", "\"\u061c\u200b\u202e\u2060\ufeff\"",
       R"("\u{61c}\u{200b}\u{202e}\u{2060}\u{feff}")"},
      {"next to the format ranges", "\u200a\u2010\u2027\u202f\u205f\u2070",
       "\"\u200a\u2010\u2027\u202f\u205f\u2070\"", "\"\u200a\u2010\u2027\u202f\u205f\u2070\""},
      {"invalid bytes", "a\xff\xe2\x82", "\"a\xff\xe2\x82\"", R"("a\xff\xe2\x82")"},
      {"surrogate", "\xed\xa0\x80", "\"\xed\xa0\x80\"", R"("\xed\xa0\x80")"},
      {"empty", "", R"("")", R"("")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quoted(c.in, QuoteEscapes::kAsciiControls), c.ascii_controls);
    EXPECT_EQ(debug_quoted(c.in, QuoteEscapes::kControlsAndFormat), c.controls_and_format);
  }
}

} // namespace
} // namespace lm
