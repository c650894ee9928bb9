// Our incremental SHAKE against OpenSSL's one-shot SHAKE: same bytes for every split of the input
// and of the output, across block boundaries.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "loamstead-rdp-crypto/pq/keccak.h"
#include "loamstead-rdp-crypto/pq/keccak_x4.h"

namespace lm::rdp_crypto::pq {
namespace {

std::vector<std::uint8_t> openssl_shake(const char* name, const std::vector<std::uint8_t>& in,
                                        std::size_t n) {
  std::vector<std::uint8_t> out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_get_digestbyname(name), nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Shake, MatchesOpenSslForAnySplit) {
  struct Variant {
    const char* name;
    std::size_t rate;
  };
  for (Variant v :
       {Variant{"SHAKE128", Shake::kShake128Rate}, Variant{"SHAKE256", Shake::kShake256Rate}}) {
    // Lengths around the rate and the lane size: empty, short, one block exactly, just past it.
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{33},
                            v.rate - 1, v.rate, v.rate + 1, 3 * v.rate + 5}) {
      std::vector<std::uint8_t> input(len);
      for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i * 31 + 7);
      const std::size_t out_len = 2 * v.rate + 17;
      auto want = openssl_shake(v.name, input, out_len);
      for (std::size_t split : {std::size_t{0}, std::min<std::size_t>(1, len), len / 2, len}) {
        SCOPED_TRACE(std::string(v.name) + " len " + std::to_string(len) + " split " +
                     std::to_string(split));
        Shake s(v.rate);
        s.absorb(std::span(input).first(split));
        s.absorb(std::span(input).subspan(split));
        std::vector<std::uint8_t> got(out_len);
        // Squeeze in uneven pieces that straddle the block edges.
        std::size_t pos = 0;
        for (std::size_t piece : {std::size_t{5}, v.rate - 3, std::size_t{1}, v.rate}) {
          s.squeeze(std::span(got).subspan(pos, piece));
          pos += piece;
        }
        s.squeeze(std::span(got).subspan(pos));
        EXPECT_EQ(got, want);
      }
    }
  }
}

// The four-way SHAKE128 and SHAKE256 give each instance the bytes of its own one-at-a-time
// SHAKE, for inputs that differ in every instance (as the samplers' indices do), of lengths from
// empty to one byte short of the rate, across several squeezed blocks.
TEST(ShakeX4, EachInstanceMatchesItsOwnShake) {
  if (!keccak_x4_available()) GTEST_SKIP() << "no AVX2 on this processor";
  struct Variant {
    const char* name;
    std::size_t rate;
  };
  for (Variant v : {Variant{"SHAKE128", KeccakX4::kShake128Rate},
                    Variant{"SHAKE256", KeccakX4::kShake256Rate}}) {
    for (std::size_t len :
         {std::size_t{0}, std::size_t{2}, std::size_t{34}, std::size_t{66}, v.rate - 1}) {
      SCOPED_TRACE(std::string(v.name) + " input length " + std::to_string(len));
      std::vector<std::uint8_t> seed(len > 2 ? len - 2 : 0);
      for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + 1);
      const std::size_t idx_len = len >= 2 ? 2 : len;
      std::uint8_t idx[4][2];
      std::array<std::span<const std::uint8_t>, 2> inputs[4];
      for (std::size_t k = 0; k < 4; ++k) {
        idx[k][0] = static_cast<std::uint8_t>(k);
        idx[k][1] = static_cast<std::uint8_t>(7 - k);
        inputs[k] = {std::span<const std::uint8_t>(seed),
                     std::span<const std::uint8_t>(idx[k], idx_len)};
      }
      KeccakX4 x4(v.rate);
      x4.absorb(inputs);
      std::vector<std::uint8_t> got[4];
      for (auto& g : got) g.resize(5 * v.rate);
      std::uint8_t* const first[4] = {got[0].data(), got[1].data(), got[2].data(), got[3].data()};
      x4.squeeze_blocks(first, 3);
      std::uint8_t* const rest[4] = {got[0].data() + 3 * v.rate, got[1].data() + 3 * v.rate,
                                     got[2].data() + 3 * v.rate, got[3].data() + 3 * v.rate};
      x4.squeeze_blocks(rest, 2);
      for (std::size_t k = 0; k < 4; ++k) {
        std::vector<std::uint8_t> in(seed);
        in.insert(in.end(), idx[k], idx[k] + idx_len);
        EXPECT_EQ(got[k], openssl_shake(v.name, in, got[k].size())) << "instance " << k;
      }
    }
  }
}

} // namespace
} // namespace lm::rdp_crypto::pq
