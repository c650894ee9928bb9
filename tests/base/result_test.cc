#include <gtest/gtest.h>

#include "base/result.h"

namespace lm {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail(ErrorCode::kInvalidArgument, "not positive: ", std::to_string(v));
  return v;
}

Result<int> doubled(int v) {
  LM_TRY_ASSIGN(int x, parse_positive(v), "read value");
  return x * 2;
}

Result<void> check(int v) {
  LM_TRY(parse_positive(v));
  return {};
}

TEST(Result, TryMacrosPropagateWithAndWithoutAStep) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "read value: not positive: -2");
  EXPECT_EQ(bad.error().code, ErrorCode::kInvalidArgument);
  EXPECT_TRUE(check(1));
  EXPECT_EQ(check(0).error().message, "not positive: 0");
  EXPECT_EQ(with_context({ErrorCode::kIo, "denied"}, "file read").message, "file read: denied");
}

} // namespace
} // namespace lm
