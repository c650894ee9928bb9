// The argument rules and the display-text cleaner.
#include <gtest/gtest.h>

#include "src/rdp/commands/arg_rules.h"

namespace lm::rdp {
namespace {

std::string failure(const RdpResult<void>& r) {
  return r ? "ok" : r.error().display();
}

TEST(ArgRules, IdentifierRule) {
  struct Case {
    std::string_view name;
    std::string id;
    std::string_view want;
  };
  const Case kCases[] = {
      {"128 allowed bytes", std::string(128, 'a'), "ok"},
      {"all classes", "AZaz09_-", "ok"},
      {"129 bytes", std::string(129, 'a'), "session error: invalid session_id: len=129"},
      {"empty", "", "session error: invalid session_id: len=0"},
      {"slash", "abc/def", "session error: invalid session_id: len=7"},
      {"dot keeps length", "abcd.fghij", "session error: invalid session_id: len=10"},
      {"blank", "a b", "session error: invalid session_id: len=3"},
      {"non-ascii counted in bytes", "\u00e91", "session error: invalid session_id: len=3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(check_rdp_id("session_id", c.id)), c.want);
  }
  EXPECT_EQ(failure(check_rdp_id("hoist_id", "", true)),
            "session error: invalid hoist_id: len=0 (allowed: [A-Za-z0-9_-]{1,128})");
}

TEST(ArgRules, LengthRuleAndJsonSizeGuard) {
  EXPECT_EQ(failure(check_max_len("auth_token", std::string(8192, 't'), 8192)), "ok");
  EXPECT_EQ(failure(check_max_len("auth_token", "", 8192)), "ok");
  EXPECT_EQ(failure(check_max_len("auth_token", std::string(8193, 't'), 8192)),
            "session error: auth_token exceeds max length (8193 > 8192)");
  // Bytes, not characters: 342 three-byte characters are 1026 bytes.
  std::string wide;
  for (int i = 0; i < 342; ++i) wide += "\u20ac";
  EXPECT_EQ(failure(check_max_len("end_reason", wide, 1024)),
            "session error: end_reason exceeds max length (1026 > 1024)");

  // The compact form counts, with keys re-sorted, whatever blanks the page sent.
  auto spaced = json::parse_strict(R"({ "b" : 1 ,  "a" : "x" })");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(failure(check_json_arg_size("permissions", *spaced, 15)), "ok"); // {"a":"x","b":1}
  EXPECT_EQ(failure(check_json_arg_size("permissions", *spaced, 14)),
            "session error: permissions JSON exceeds max size (15 > 14)");
}

TEST(ArgRules, CleanDisplayText) {
  std::string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += "\u0436";
  std::string cyrillic_128;
  for (int i = 0; i < 128; ++i) cyrillic_128 += "\u0436";
  struct Case {
    std::string_view name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const Case kCases[] = {
      {"only invisible and blanks", " \u200b  ", 256, "Loamstead remote window"},
      {"empty", "", 256, "Loamstead remote window"},
      {"outer blanks kept", "  Laptop  ", 256, "  Laptop  "},
      {"rtl override and isolate", "ab\u202ecd\u2066e", 256, "abcde"},
      {"combining acute", "e\u0301", 256, "e"},
      {"tab and newline", "a\tb\nc", 256, "abc"},
      {"c1 and del", "a\u0085\u007fb", 256, "ab"},
      {"bom, variation selector, half mark", "\ufeffx\ufe0fy\ufe20z", 256, "xyz"},
      {"symbol and extended marks", "a\u20d0b\u1ab0c\u1dc0", 256, "abc"},
      {"arabic letter mark and word joiner", "a\u061cb\u2060c", 256, "abc"},
      {"emoji and other marks kept", "\U0001f600\u0483", 256, "\U0001f600\u0483"},
      {"no-break space kept inside", "a\u00a0b", 256, "a\u00a0b"},
      {"limit counts characters", cyrillic, 128, cyrillic_128},
      {"limit counts only kept characters", "\u200b\u200babc", 2, "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_display_text(c.in, c.limit), c.want);
  }
  EXPECT_EQ(clean_display_text(cyrillic, 128).size(), 256u);
}

TEST(ArgRules, QuotedText) {
  EXPECT_EQ(quoted_text("a\\b\tc\"d"), R"("a\\b\tc\"d")");
  EXPECT_EQ(quoted_text(std::string("x\0y\r\n", 5)), R"("x\0y\r\n")");
  EXPECT_EQ(quoted_text("\u0007\u0085\u202e\u00e9"), "\"\\u{7}\\u{85}\\u{202e}\u00e9\"");
}

} // namespace
} // namespace lm::rdp
