#include <gtest/gtest.h>

#include "src/commands/error_objects.h"
#include "src/fs/digest.h"
#include "src/fs/fs_error.h"

namespace lm::fs {
namespace {

TEST(Digest, Sha256HexKnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  streamed.update("a");
  streamed.update("bc");
  EXPECT_EQ(streamed.finish_hex(), sha256_hex("abc"));
}

TEST(Digest, SuppliedDigestsMatchOnlyExactly) {
  const std::string d = sha256_hex("abc");
  EXPECT_TRUE(digest_matches(d, d));
  EXPECT_FALSE(digest_matches(d.substr(0, 63), d));
  EXPECT_FALSE(digest_matches(d + "0", d));
  EXPECT_FALSE(
      digest_matches("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", d));
  EXPECT_FALSE(digest_matches("", d));
}

TEST(Digest, Base64RoundTripAcrossBlockBoundaries) {
  for (std::size_t n :
       {0u, 1u, 2u, 3u, 4u, 5u, 3u * (1u << 20) - 1, 3u * (1u << 20), 3u * (1u << 20) + 1}) {
    SCOPED_TRACE(n);
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    auto back = base64_decode_strict(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
}

TEST(FsErrorObject, OneShapePerVariant) {
  struct Case {
    FsError error;
    std::string want;
  };
  const Case kCases[] = {
      {FsError::no_paired_root(),
       R"({"code":"CONFINEMENT_VIOLATION","message":"no paired root bound"})"},
      {FsError::violation({std::nullopt, std::nullopt, path::FailureReason::kTraversal}),
       R"({"code":"CONFINEMENT_VIOLATION","failure_reason":"traversal","message":"confinement violation: path confinement violation: traversal"})"},
      {FsError::violation(path::root_error("fingerprint_mismatch")),
       R"({"code":"CONFINEMENT_VIOLATION","failure_reason":"canonicalize_error","message":"confinement violation: path confinement violation: canonicalize_error (at segment `<root>`) [fingerprint_mismatch]"})"},
      {FsError::precondition_failed(),
       R"({"code":"CONFLICT","message":"sha256 precondition failed"})"},
      {FsError::limit_exceeded(kMaxListBytesName),
       R"({"code":"LIMIT_EXCEEDED","message":"limit exceeded: MAX_LIST_BYTES"})"},
      {FsError::validation("list target is not a directory"),
       R"({"code":"VALIDATION","message":"validation error: list target is not a directory"})"},
      {FsError::io("paired-root lock poisoned"),
       R"({"code":"IO_ERROR","message":"io error: paired-root lock poisoned"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(app::fs_error_object(c.error), c.want);
  }
}

} // namespace
} // namespace lm::fs
