#include <string>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/sha256.h"

namespace lm {
namespace {

TEST(Sha256, MatchesTheStandardVectorsWholeStreamedAndInPieces) {
  const std::pair<std::string, std::string_view> kVectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, want] : kVectors) {
    SCOPED_TRACE(input.substr(0, 8));
    EXPECT_EQ(sha256_hex(input), want);
    EXPECT_EQ(to_hex_lower(sha256(std::string_view(input))), want);
    Sha256 streamed;
    for (std::size_t at = 0; at < input.size(); at += 4099)
      streamed.update(std::string_view(input).substr(at, 4099));
    EXPECT_EQ(streamed.finish_hex(), want);
    const std::size_t half = input.size() / 2;
    auto bytes = [&](std::size_t from, std::size_t n) {
      return std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(input.data()) + from, n);
    };
    EXPECT_EQ(to_hex_lower(sha256({bytes(0, half), bytes(half, input.size() - half)})), want);
  }
}

TEST(Sha256, AMovedFromHasherIsNotUsedByTheNewOwner) {
  Sha256 a;
  a.update(std::string_view("ab"));
  Sha256 b(std::move(a));
  b.update(std::string_view("c"));
  EXPECT_EQ(b.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace lm
