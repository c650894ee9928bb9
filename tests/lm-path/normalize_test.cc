#include <string>

#include <gtest/gtest.h>

#include "lm-path/normalize.h"

namespace lm::path {
namespace {

// "ok:<nfc form>" or the reason's text.
std::string outcome(std::string_view text) {
  auto r = normalize_segments(text);
  if (r) return "ok:" + *r;
  EXPECT_FALSE(r.error().segment.has_value());
  EXPECT_FALSE(r.error().detail.has_value());
  return std::string(failure_reason_text(r.error().reason));
}

struct Case {
  std::string_view name;
  std::string text;
  std::string want;
};

TEST(NormalizeSegments, ChecksRunInOrderAndTheFirstFailureDecides) {
  const Case kCases[] = {
      // step 1: blank or a single dot, judged on the trimmed copy
      {"empty", "", "traversal"},
      {"spaces_and_tabs", " \t \t", "traversal"},
      {"no_break_space_only", "\u00A0\u2003", "traversal"},
      {"single_dot", ".", "traversal"},
      {"dot_in_spaces", "  .  ", "traversal"},
      // step 2: control characters, once the text is not blank
      {"tab_inside", "a\tb", "null_byte"},
      {"nul_inside", std::string("a\0b", 3), "null_byte"},
      {"del", "a\x7F", "null_byte"},
      {"unit_separator", "a\x1F", "null_byte"},
      {"control_beats_backslash", "a\\\x01", "null_byte"},
      // step 3: percent escapes on the raw bytes
      {"encoded_dots", "a%2e%2e/b", "double_encode"},
      {"upper_hex", "%2F", "double_encode"},
      {"escape_beats_backslash", "%41\\", "double_encode"},
      {"bare_percent", "100%", "traversal"},
      {"non_hex", "%zz", "traversal"},
      {"short_escape", "a%2", "traversal"},
      // step 4: compatibility folds into dots and slashes
      {"fullwidth_dots", "\uFF0E\uFF0E/x", "nfkc_fold"},
      {"fullwidth_solidus", "a\uFF0Fb", "nfkc_fold"},
      {"one_dot_leader", "a\u2024txt", "nfkc_fold"},
      {"fullwidth_reverse_solidus", "a\uFF3Cb", "nfkc_fold"},
      {"fold_beats_backslash", "\\\uFF0E", "nfkc_fold"},
      {"ligature_passes_fold_then_charset", "\uFB01le", "traversal"},
      {"accented_letter", "caf\u00E9.txt", "traversal"},
      {"decomposed_accent", "cafe\u0301.txt", "traversal"},
      // steps 5 to 7 on the NFC form
      {"backslash", "a\\b", "backslash"},
      {"backslash_beats_drive", "C:\\x", "backslash"},
      {"drive", "C:x", "drive_or_unc"},
      {"lower_drive", "z:", "drive_or_unc"},
      {"unc", "//server/share", "drive_or_unc"},
      {"absolute", "/etc", "absolute_path"},
      {"digit_colon_is_not_a_drive", "1:x", "drive_or_unc"},
      // step 8, segment by segment
      {"dot_segment", "a/./b", "traversal"},
      {"dotdot_segment", "a/../b", "traversal"},
      {"dotdot", "..", "traversal"},
      {"double_slash", "a//b", "traversal"},
      {"trailing_slash", "a/", "traversal"},
      {"colon_in_segment", "a/b:c", "drive_or_unc"},
      {"stream_name", "file.txt:zone", "drive_or_unc"},
      {"question_mark", "a?b", "traversal"},
      {"parenthesis", "notes (1).txt", "traversal"},
      {"reserved", "CON", "reserved_name"},
      {"reserved_deep", "src/aux.h", "reserved_name"},
      {"reserved_trailing_dot", "nul.", "reserved_name"},
      {"reserved_beats_trailing_space", "prn ", "reserved_name"},
      {"trailing_dot", "file.", "traversal"},
      {"trailing_space", "file ", "traversal"},
      {"three_dots", "...", "traversal"},
      {"first_bad_segment_decides", "a:b/..", "drive_or_unc"},
      // accepted
      {"simple", "src/main.rs", "ok:src/main.rs"},
      {"inner_and_leading_space", " a b/ c", "ok: a b/ c"},
      {"hidden_file", ".gitignore", "ok:.gitignore"},
      {"dashes_underscores", "a-b_c.d.e", "ok:a-b_c.d.e"},
      {"console_is_not_con", "console", "ok:console"},
      {"com0", "com0", "ok:com0"},
      {"com10", "com10.txt", "ok:com10.txt"},
      {"lpt_with_ext", "lpt.txt", "ok:lpt.txt"},
      {"percent_free_upper", "ABC", "ok:ABC"},
      // not UTF-8: cannot arrive from the page, refused all the same
      {"invalid_utf8", "a\xFF", "traversal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.want);
  }
}

TEST(NormalizeSegments, ReservedNamesMatchAnyCaseAndExtension) {
  for (std::string_view name :
       {"CON", "con.txt", "Lpt9.log", "Nul.tar.gz", "nul.", "aux . ", "COM1", "com9.x"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_reserved_name(name));
  }
  for (std::string_view name :
       {"console", "com0", "com10", "lpt.txt", "lpt", "nul_", "connect.js", "xcon"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_reserved_name(name));
  }
}

TEST(NormalizeSegments, ByteLimitsAllowTheLimitAndRefuseOneMore) {
  std::string seg255(255, 'a');
  EXPECT_EQ(outcome(seg255), "ok:" + seg255);
  EXPECT_EQ(outcome(std::string(256, 'a')), "traversal");
  std::string path1024 = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                         std::string(255, 'c') + "/" + std::string(254, 'd') + "/e";
  ASSERT_EQ(path1024.size(), 1024u);
  EXPECT_EQ(outcome(path1024), "ok:" + path1024);
  ASSERT_EQ((path1024 + "e").size(), 1025u);
  EXPECT_EQ(outcome(path1024 + "e"), "traversal");
}

// The length is checked before the work it bounds: a text too long for any NFC form of it to be
// within 1024 bytes is refused as traversal before the other checks look at it, while a longer
// text whose NFC form fits (KELVIN SIGN is three bytes and gives "K") is still measured exactly.
TEST(NormalizeSegments, OverlongTextIsRefusedBeforeTheOtherChecks) {
  const std::string kelvin = "\u212A";
  std::string kelvin_seg;
  for (int i = 0; i < 255; ++i) kelvin_seg += kelvin;
  const std::string kelvin_path =
      kelvin_seg + "/" + kelvin_seg + "/" + kelvin_seg + "/" + kelvin_seg;
  ASSERT_EQ(kelvin_path.size(), 3063u);
  const std::string filler(4096, 'a');
  const Case kCases[] = {
      {"kelvin signs give a path of 1023 bytes", kelvin_path,
       "ok:" + std::string(255, 'K') + "/" + std::string(255, 'K') + "/" + std::string(255, 'K') +
           "/" + std::string(255, 'K')},
      {"kelvin signs give a path of 1025 bytes", kelvin_path + "/KK", "traversal"},
      {"control character within the bound", "\t" + filler.substr(1), "null_byte"},
      {"control character over the bound", "\t" + filler, "traversal"},
      {"percent escape over the bound", "%41" + filler, "traversal"},
      {"backslash over the bound", "\\" + filler, "traversal"},
      {"absolute path over the bound", "/" + filler, "traversal"},
      {"invalid utf-8 over the bound", "\xff" + filler, "traversal"},
      {"fold over the bound", "\uFF0E\uFF0E/" + filler, "traversal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.want);
  }
  EXPECT_EQ(outcome(std::string(4 * kMaxPathBytes + 1, 'a')), "traversal");
  EXPECT_EQ(outcome(std::string(64u << 20, '\t')), "traversal"); // refused without a scan
}

} // namespace
} // namespace lm::path
