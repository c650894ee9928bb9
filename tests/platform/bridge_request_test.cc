// The checks of a page's bridge request that come before anything of it is read, and the count
// of the bytes the calls in flight hold.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gtk/gtk_shell.h"
#include "platform/shell.h"

namespace lm {
namespace {

// The count of the bytes in flight: up to the limit exactly, nothing taken by a refusal, and no
// wrap-around for a size near the largest value.
TEST(BridgeRequest, BytesInFlightAreTakenUpToTheLimitAndGivenBack) {
  platform::gtk::InFlightBytes count(100);
  EXPECT_TRUE(count.take(60));
  EXPECT_FALSE(count.take(41));
  EXPECT_EQ(count.held(), 60u) << "a refusal takes nothing";
  EXPECT_TRUE(count.take(40));
  EXPECT_FALSE(count.take(1));
  count.give_back(100);
  EXPECT_FALSE(count.take(SIZE_MAX));
  EXPECT_FALSE(count.take(101));
  EXPECT_TRUE(count.take(100));
  EXPECT_EQ(platform::gtk::in_flight_refusal(5, 95, 100),
            "bridge: too many bytes in flight: 5 bytes of this call and 95 of the calls not yet "
            "answered pass the limit of 100; call again once earlier calls have answered");
}

// The checks of one request that come before anything of it is read.
TEST(BridgeRequest, SizeAndTextAreCheckedFirst) {
  using platform::kMaxRequestBytes;
  using platform::gtk::check_bridge_request;
  struct Case {
    std::string_view name;
    std::string command, args;
    std::string_view error; // empty: admitted
  };
  const Case kCases[] = {
      {"plain", "fs_stat", R"({"relPath":"a"})", ""},
      {"at_the_limit", "fs_stat",
       "{\"relPath\":\"" + std::string(kMaxRequestBytes - 21, 'a') + "\"}", ""},
      {"one_byte_over", "fs_stat",
       "{\"relPath\":\"" + std::string(kMaxRequestBytes - 20, 'a') + "\"}",
       "bridge: request too large: 16777217 bytes, the limit is 16777216"},
      {"oversized_garbage_is_not_parsed", "x", std::string(kMaxRequestBytes, '\0'),
       "bridge: request too large: 16777217 bytes, the limit is 16777216"},
      {"nul_in_name", std::string("get_env_config\0junk", 19), "{}",
       "bridge: the command name is not valid text"},
      {"invalid_utf8_in_name", "get_env_config\xed\xa0\x80", "{}",
       "bridge: the command name is not valid text"},
      {"raw_nul_in_arguments", "fs_stat", std::string("{\"relPath\":\"a\0\"}", 16),
       "bridge: the arguments are not valid text"},
      {"invalid_utf8_in_arguments", "fs_stat", "{\"relPath\":\"\xff\"}",
       "bridge: the arguments are not valid text"},
      {"escaped_nul_in_key", "fs_stat", R"({"relPath\u0000x":"a"})",
       "bridge: an argument key is not valid text"},
      {"escaped_nul_in_nested_key", "fs_read_range",
       R"({"relPath":"a","range":{"off\u0000set":0}})",
       "bridge: an argument key is not valid text"},
      {"lone_high_surrogate_in_key", "fs_stat", R"({"\ud800":1,"relPath":"a"})",
       "bridge: an argument key is not valid text"},
      {"lone_low_surrogate_in_key", "fs_stat", R"({"a\uDC00" : 1})",
       "bridge: an argument key is not valid text"},
      {"pair_in_key", "fs_stat", R"({"\ud83d\ude00":1,"relPath":"a"})", ""},
      {"escaped_nul_in_value", "fs_stat", R"({"relPath":"a\u0000"})", ""},
      {"escaped_quote_then_nul_value", "fs_stat", R"({"k\"":"\u0000","relPath":"a"})", ""},
      {"escaped_backslash_before_u", "fs_stat", R"({"a\\u0000":1})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<void> r = check_bridge_request(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// The key check as it first was, one character at a time: the reference the faster scan (which
// skips runs of plain characters) is held to.
bool reference_keys_are_clean(std::string_view text) {
  auto hex4 = [&](std::size_t at, unsigned& v) {
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = text[k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    bool bad = false;
    bool high = false;
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') {
      unsigned v = 0;
      if (text[j] == '\\' && j + 5 < text.size() && text[j + 1] == 'u' && hex4(j + 2, v)) {
        if (v == 0) bad = true;
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (high) bad = true;
          high = true;
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          if (!high) bad = true;
          high = false;
        } else {
          if (high) bad = true;
          high = false;
        }
        j += 6;
        continue;
      }
      if (high) bad = true;
      high = false;
      if (text[j] == '\0') bad = true;
      j += text[j] == '\\' ? 2 : 1;
    }
    if (high) bad = true;
    std::size_t k = j + 1;
    while (k < text.size() &&
           (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r'))
      ++k;
    if (bad && k < text.size() && text[k] == ':') return false;
    i = j + 1;
  }
  return true;
}

// The key check refuses exactly what the one-character-at-a-time form refused: texts made of
// the pieces that matter to it (quotes, backslashes, escapes of U+0000 and of surrogates, colons,
// white space, long plain runs) in random order, and what real callers send.
TEST(BridgeRequest, KeyCheckRefusesWhatTheCharacterScanRefused) {
  using platform::gtk::check_bridge_request;
  const std::string_view kPieces[] = {"\"",      "\\",
                                      ":",       " ",
                                      "\n",      "{",
                                      "}",       ",",
                                      "a",       "u",
                                      "0",       "d800",
                                      "\\u0000", "\\ud800",
                                      "\\udc00", "\\uDBFF",
                                      "\\u00e9", "\\ud83d\\ude00",
                                      "\\u12",   "\\\\",
                                      "\\\"",    "abcdefghijklmnop",
                                      "\\u",     "\\x",
                                      "\t"};
  std::mt19937 rng(1234);
  std::vector<std::string> texts = {
      R"({"relPath":"docs/a.txt","write":{"offset":0,"new_bytes_b64":")" + std::string(70000, 'Q') +
          R"("}})",
      R"({"a\u0000":1,"b":")" + std::string(5000, 'x') + R"("})",
      R"({"b":")" + std::string(5000, 'x') + R"(","\ud800":1})",
      R"({"text":"1\t| line\n2\t| \"quoted\" \\ path\n","k\u0000":0})",
      "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-\"\\u0000\"\n+ok\n"};
  for (int n = 0; n < 60000; ++n) {
    std::string t;
    const int count = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < count; ++k) t += kPieces[rng() % std::size(kPieces)];
    texts.push_back(std::move(t));
  }
  int refused = 0;
  for (const std::string& text : texts) {
    const bool reference_refuses = !reference_keys_are_clean(text);
    Result<void> r = check_bridge_request("fs_stat", text);
    const bool refuses = !r && r.error().message == "bridge: an argument key is not valid text";
    ASSERT_EQ(refuses, reference_refuses) << text;
    refused += refuses ? 1 : 0;
  }
  EXPECT_GT(refused, 100); // the corpus reaches the refusals, not only the admissions
}

} // namespace
} // namespace lm
