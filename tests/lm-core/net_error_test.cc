#include <cerrno>

#include <gtest/gtest.h>

#include "lm-core/net/core_error.h"

namespace lm::core::net {
namespace {

TEST(CoreError, DisplayTexts) {
  struct Case {
    std::string_view name;
    CoreError error;
    std::string_view want;
  };
  const Case kCases[] = {
      {"api", CoreError::api("u", 404, "b"), "API error 404 for u: b"},
      {"api status 0", CoreError::api("u", 0, ""), "API error 0 for u: "},
      {"unreachable no addresses",
       CoreError::unreachable("h", IoError::make(IoErrorKind::kOther, "no addresses resolved")),
       "failed to reach h: no addresses resolved"},
      {"unreachable tls", CoreError::unreachable_tls("h_", TlsError{"invalid dns name"}),
       "failed to reach h_: invalid dns name"},
      {"invalid response", CoreError::invalid_response("h", "bad chunk size"),
       "invalid response from h: bad chunk size"},
      {"other empty", CoreError::other(""), ""},
      {"other", CoreError::other("plain"), "plain"},
      {"not authenticated empty", CoreError::not_authenticated(""), "not authenticated: "},
      {"crypto", CoreError::crypto("m"), "crypto error: m"},
      {"io", CoreError::io(IoError::make(IoErrorKind::kOther, "disk")), "io error: disk"},
      {"json", CoreError::json(Error{ErrorCode::kProtocol, "expected value at 1"}),
       "json error: expected value at 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.want);
  }
}

TEST(CoreError, UnreachableKeepsTheIoErrorAndItsKind) {
  const CoreError timed_out = CoreError::unreachable("websocket", IoError::from_errno(EAGAIN));
  ASSERT_NE(timed_out.io_error(), nullptr);
  EXPECT_EQ(timed_out.io_error()->kind, IoErrorKind::kWouldBlock);
  EXPECT_EQ(timed_out.io_error()->os_error, EAGAIN);
  EXPECT_EQ(timed_out.to_error().code, ErrorCode::kTimeout);

  const CoreError refused = CoreError::unreachable("h", IoError::from_errno(ECONNREFUSED));
  EXPECT_EQ(refused.io_error()->kind, IoErrorKind::kConnectionRefused);
  EXPECT_EQ(refused.to_error().code, ErrorCode::kNetwork);
  EXPECT_EQ(refused.to_error().message, refused.to_string());

  // A TLS set-up failure carries the TLS library's error, not an I/O error.
  EXPECT_EQ(CoreError::unreachable_tls("h", TlsError{"x"}).io_error(), nullptr);
  EXPECT_EQ(CoreError::other("x").io_error(), nullptr);
}

} // namespace
} // namespace lm::core::net
