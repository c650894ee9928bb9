// LM_TRY and LM_TRY_ASSIGN over every area's error type: the error reaches the caller unchanged,
// a step goes through the area's with_context, and each area error maps to a house Error.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/result.h"
#include "lm-core/net/core_error.h"
#include "lm-path/confinement_error.h"
#include "loamstead-rdp-crypto/crypto_error.h"
#include "loamstead-rdp-session/session_error.h"
#include "src/fs/fs_error.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm {
namespace {

template <class E> tl::expected<int, E> through_try(tl::expected<int, E> inner) {
  LM_TRY(inner);
  return *inner + 1;
}

template <class E> tl::expected<int, E> through_try_assign(tl::expected<int, E> inner) {
  LM_TRY_ASSIGN(int value, std::move(inner));
  return value + 1;
}

template <class E> tl::expected<void, E> through_try_void(tl::expected<void, E> inner) {
  LM_TRY(std::move(inner));
  return {};
}

// The error of a forwarded failure, as its own display text; a success passes its value on.
template <class E, class Show>
void expect_forwarded(const E& error, Show show, const std::string& text) {
  SCOPED_TRACE(text);
  ASSERT_EQ(show(error), text); // the case is what it claims to be
  auto by_try = through_try<E>(tl::unexpected(error));
  ASSERT_FALSE(by_try);
  EXPECT_EQ(show(by_try.error()), text);
  auto by_assign = through_try_assign<E>(tl::unexpected(error));
  ASSERT_FALSE(by_assign);
  EXPECT_EQ(show(by_assign.error()), text);
  auto by_void = through_try_void<E>(tl::unexpected(error));
  ASSERT_FALSE(by_void);
  EXPECT_EQ(show(by_void.error()), text);
  EXPECT_EQ(through_try<E>(41).value_or(0), 42);
  EXPECT_EQ(through_try_assign<E>(41).value_or(0), 42);
  EXPECT_TRUE(through_try_void<E>({}));
}

const auto kDisplay = [](const auto& e) { return e.display(); };

TEST(ErrorForwarding, EveryAreaErrorPassesThroughUnchanged) {
  using core::net::CoreError;
  using core::net::IoError;
  using core::net::IoErrorKind;

  expect_forwarded(
      Error{ErrorCode::kIo, "file read: denied"}, [](const Error& e) { return e.message; },
      "file read: denied");
  expect_forwarded(
      CoreError::api("https://h/x", 404, "gone"), [](const CoreError& e) { return e.to_string(); },
      "API error 404 for https://h/x: gone");
  expect_forwarded(
      CoreError::unreachable("h", IoError::make(IoErrorKind::kTimedOut, "timed out")),
      [](const CoreError& e) { return e.to_string(); }, "failed to reach h: timed out");
  expect_forwarded(
      IoError::make(IoErrorKind::kConnectionReset, "reset"),
      [](const IoError& e) { return e.message; }, "reset");
  expect_forwarded(rdp_crypto::CryptoError::invalid_length(32, 31), kDisplay,
                   rdp_crypto::CryptoError::invalid_length(32, 31).display());
  expect_forwarded(rdp_session::SessionError::identity("file read: denied"), kDisplay,
                   "identity error: file read: denied");
  expect_forwarded(
      rdp_session::SessionError(rdp_session::SessionError::ApiReply{"FORBIDDEN", "no access"}),
      kDisplay, "api error (FORBIDDEN): no access");
  expect_forwarded(rdp::RdpCommandError::api("NOT_FOUND", "no host"), kDisplay,
                   "api error (NOT_FOUND): no host");
  expect_forwarded(rdp::RdpCommandError::session("device_name too long"), kDisplay,
                   "session error: device_name too long");
  expect_forwarded(fs::FsError::limit_exceeded(fs::kMaxReadBytesName), kDisplay,
                   "limit exceeded: MAX_READ_BYTES");
  expect_forwarded(path::root_error("root_not_dir"), kDisplay,
                   path::root_error("root_not_dir").display());
  expect_forwarded(
      rdp_session::TransportError{rdp_session::TransportError::Kind::kVersionMismatch, {}, 2, 3},
      kDisplay, "protocol version mismatch (local 2, peer 3)");
}

TEST(ErrorForwarding, ForwardedErrorsKeepTheirKind) {
  // Kind, payload and source survive, not only the text: a read time-out stays a time-out.
  using core::net::CoreError;
  using core::net::IoError;
  using core::net::IoErrorKind;
  const CoreError timed_out =
      CoreError::unreachable("h", IoError::make(IoErrorKind::kTimedOut, "t"));
  auto core = through_try<CoreError>(tl::unexpected(timed_out));
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().to_string(), timed_out.to_string());
  EXPECT_NE(core.error().get_if<CoreError::Unreachable>(), nullptr);
  ASSERT_NE(core.error().io_error(), nullptr);
  EXPECT_EQ(core.error().io_error()->kind, IoErrorKind::kTimedOut);

  auto rdp = through_try_assign<rdp::RdpCommandError>(
      tl::unexpected(rdp::RdpCommandError::pubkey_mismatch()));
  ASSERT_FALSE(rdp);
  EXPECT_EQ(rdp.error(), rdp::RdpCommandError::pubkey_mismatch());

  path::ConfinementError refused{std::string("a"), std::nullopt,
                                 path::FailureReason::kSymlinkEscape};
  auto confined = through_try<path::ConfinementError>(tl::unexpected(refused));
  ASSERT_FALSE(confined);
  EXPECT_EQ(confined.error(), refused);

  auto fs_error = through_try<fs::FsError>(tl::unexpected(fs::FsError::violation(refused)));
  ASSERT_FALSE(fs_error);
  EXPECT_EQ(fs_error.error().kind, fs::FsErrorKind::kConfinementViolation);
  EXPECT_EQ(fs_error.error().confinement, refused);

  auto session = through_try<rdp_session::SessionError>(
      tl::unexpected(rdp_session::SessionError(rdp_session::SessionError::NotAuthorized{})));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().payload().index(), 7u);
}

Result<int> house_step(Result<int> inner) {
  LM_TRY_ASSIGN(int value, std::move(inner), "read value");
  return value;
}

rdp_session::SessionResult<int> session_step(rdp_session::SessionResult<int> inner) {
  LM_TRY_ASSIGN(int value, std::move(inner), "identity persistence");
  return value;
}

rdp_session::SessionResult<void> session_step_void(rdp_session::SessionResult<void> inner) {
  LM_TRY(std::move(inner), "identity persistence");
  return {};
}

TEST(ErrorForwarding, StepGoesThroughTheAreasContext) {
  auto house = house_step(fail(ErrorCode::kNotFound, "no such entry"));
  ASSERT_FALSE(house);
  EXPECT_EQ(house.error(), (Error{ErrorCode::kNotFound, "read value: no such entry"}));
  EXPECT_EQ(house_step(3).value_or(0), 3);

  // A session step nests the inner failure in an identity error, both prefixes shown.
  struct Case {
    rdp_session::SessionError inner;
    std::string shown;
  };
  const Case cases[] = {
      {rdp_session::SessionError::identity("file write: No space left on device"),
       "identity error: identity persistence: identity error: file write: No space left on device"},
      {rdp_session::SessionError(rdp_session::SessionError::Api{"request not sent"}),
       "identity error: identity persistence: api error: request not sent"},
      {rdp_session::SessionError(rdp_session::SessionError::PubkeyMismatch{}),
       "identity error: identity persistence: pubkey mismatch (TOFU)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto assigned = session_step(tl::unexpected(c.inner));
    ASSERT_FALSE(assigned);
    EXPECT_EQ(assigned.error().display(), c.shown);
    ASSERT_NE(assigned.error().identity_text(), nullptr);
    auto checked = session_step_void(tl::unexpected(c.inner));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), c.shown);
  }
  EXPECT_EQ(session_step(5).value_or(0), 5);
  EXPECT_TRUE(session_step_void({}));
}

TEST(ErrorForwarding, AreaErrorsMapToTheHouseError) {
  using rdp_session::SessionError;
  struct Case {
    Error error;
    std::string display;
    ErrorCode code;
  };
  const auto crypto_rng = rdp_crypto::CryptoError::plain(rdp_crypto::CryptoError::Kind::kOsRng);
  const auto crypto_sig =
      rdp_crypto::CryptoError::plain(rdp_crypto::CryptoError::Kind::kBadSignature);
  const path::ConfinementError traversal{std::nullopt, std::nullopt,
                                         path::FailureReason::kTraversal};
  const Case cases[] = {
      {crypto_rng.to_error(), crypto_rng.display(), ErrorCode::kUnavailable},
      {crypto_sig.to_error(), crypto_sig.display(), ErrorCode::kCrypto},
      {traversal.to_error(), traversal.display(), ErrorCode::kConfinement},
      {fs::FsError::no_paired_root().to_error(), "no paired root bound", ErrorCode::kConfinement},
      {fs::FsError::violation(traversal).to_error(),
       "confinement violation: " + traversal.display(), ErrorCode::kConfinement},
      {fs::FsError::precondition_failed().to_error(), "sha256 precondition failed",
       ErrorCode::kConflict},
      {fs::FsError::limit_exceeded(fs::kMaxWriteBytesName).to_error(),
       "limit exceeded: MAX_WRITE_BYTES", ErrorCode::kLimitExceeded},
      {fs::FsError::validation("bad offset").to_error(), "validation error: bad offset",
       ErrorCode::kInvalidArgument},
      {fs::FsError::io("denied").to_error(), "io error: denied", ErrorCode::kIo},
      {rdp::RdpCommandError::not_implemented("x").to_error(), "not yet implemented: x",
       ErrorCode::kUnavailable},
      {rdp::RdpCommandError::network("down").to_error(), "network error: down",
       ErrorCode::kNetwork},
      {rdp::RdpCommandError::api("conflict", "busy").to_error(), "api error (conflict): busy",
       ErrorCode::kProtocol},
      {rdp::RdpCommandError::crypto("bad").to_error(), "crypto error: bad", ErrorCode::kCrypto},
      {rdp::RdpCommandError::not_registered().to_error(), "device not registered",
       ErrorCode::kNotFound},
      {rdp::RdpCommandError::pubkey_mismatch().to_error(),
       rdp::RdpCommandError::pubkey_mismatch().display(), ErrorCode::kCrypto},
      {rdp::RdpCommandError::permission_denied().to_error(), "permission denied",
       ErrorCode::kUnavailable},
      {rdp::RdpCommandError::session("").to_error(),
       "session error: ", ErrorCode::kInvalidArgument},
      {SessionError(SessionError::Api{"t"}).to_error(), "api error: t", ErrorCode::kNetwork},
      {SessionError(SessionError::ApiReply{"c", "m"}).to_error(), "api error (c): m",
       ErrorCode::kProtocol},
      {SessionError(
           SessionError::Transport{{rdp_session::TransportError::Kind::kIceFailed, {}, 0, 0}})
           .to_error(),
       "transport error: ICE failed", ErrorCode::kNetwork},
      {SessionError(SessionError::Capture{{rdp_session::CaptureError::Kind::kTimeout, {}}})
           .to_error(),
       "capture error: timed out waiting for frame", ErrorCode::kTimeout},
      {SessionError(SessionError::Encode{
                        {rdp_session::EncoderError::Kind::kMalformedInput, "odd width", {}}})
           .to_error(),
       "encode error: input frame is malformed: odd width", ErrorCode::kInvalidArgument},
      {SessionError(SessionError::Audio{{rdp_session::AudioCaptureError::Kind::kNotStarted, {}}})
           .to_error(),
       "audio error: not started", ErrorCode::kUnavailable},
      {SessionError::identity("hash: x").to_error(), "identity error: hash: x", ErrorCode::kCrypto},
      {SessionError(SessionError::NotAuthorized{}).to_error(), "not authorized",
       ErrorCode::kUnavailable},
      {SessionError(SessionError::PubkeyMismatch{}).to_error(), "pubkey mismatch (TOFU)",
       ErrorCode::kCrypto},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.message, c.display);
    EXPECT_EQ(error_code_name(c.error.code), error_code_name(c.code));
  }
}

} // namespace
} // namespace lm
