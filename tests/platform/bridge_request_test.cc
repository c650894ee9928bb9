// The checks of a page's bridge request that come before anything of it is read, and the count
// of the bytes the calls in flight hold.
#include <cstdint>
#include <string>
#include <string_view>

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

} // namespace
} // namespace lm
