// Hybrid key pairs: layouts against the RFC 7748 / RFC 8032 vectors and the ACVP seeds, blob
// export and import, and wiping of released secrets.
#include <new>

#include <gtest/gtest.h>

#include "loamstead-rdp-crypto/hybrid_keys.h"
#include "loamstead-rdp-crypto/pq/ml_dsa_65.h"
#include "loamstead-rdp-crypto/pq/ml_kem_768.h"
#include "platform/random_source.h"
#include "tests/support/hex.h"
#include "tests/support/sodium_random.h"
#include "tests/support/test_support.h"

namespace lm::rdp_crypto {
namespace {

using test::from_hex;
using test::to_hex;

// RFC 7748 section 6.1 (Alice) and RFC 8032 section 7.1 (TEST 1).
constexpr std::string_view kX25519Secret =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kX25519Public =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kEd25519Seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kEd25519Public =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class FailingRandom final : public platform::RandomSource {
public:
  explicit FailingRandom(int good_draws) : good_(good_draws) {}
  Result<void> fill(std::span<std::uint8_t> out) override {
    if (good_-- <= 0) return fail(ErrorCode::kUnavailable, "getrandom: no entropy");
    for (auto& b : out) b = 0xAB;
    return {};
  }

private:
  int good_;
};

TEST(HybridKem, PublicKeyIsMlKemKeyThenX25519OfTheDrawnSecret) {
  auto d = std::vector<std::uint8_t>(32, 0x11), z = std::vector<std::uint8_t>(32, 0x22);
  test::FixedRandom random(concat({d, z, from_hex(kX25519Secret)}));
  auto pair = generate_kem_keypair(random);
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->public_key.size(), 1216u);

  std::array<std::uint8_t, pq::kMlKem768EncapsKeyBytes> ek;
  std::array<std::uint8_t, pq::kMlKem768DecapsKeyBytes> dk;
  pq::ml_kem_768_keygen(std::span<const std::uint8_t, 32>(d.data(), 32),
                        std::span<const std::uint8_t, 32>(z.data(), 32), ek, dk);
  EXPECT_EQ(to_hex(std::span(pair->public_key).first(1184)), to_hex(ek));
  EXPECT_EQ(to_hex(std::span(pair->public_key).subspan(1184)), kX25519Public);
  // The secret is d, z and the X25519 secret exactly as drawn: not clamped (RFC 7748 clamping
  // would clear the low bits of byte 64 and the top bit of byte 95).
  EXPECT_EQ(to_hex(pair->secret.bytes()), to_hex(concat({d, z, from_hex(kX25519Secret)})));
  EXPECT_EQ(pair->secret.bytes()[64], 0x77);
  EXPECT_EQ(pair->public_key, kem_public_key(pair->secret));
}

TEST(HybridSig, PublicKeyIsEd25519ThenMlDsaOfTheDrawnSeeds) {
  auto xi = std::vector<std::uint8_t>(32, 0x5A);
  test::FixedRandom random(concat({from_hex(kEd25519Seed), xi}));
  auto pair = generate_sig_keypair(random);
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->public_key.size(), 1984u);
  EXPECT_EQ(to_hex(std::span(pair->public_key).first(32)), kEd25519Public);

  std::array<std::uint8_t, pq::kMlDsa65PublicKeyBytes> pk;
  std::array<std::uint8_t, pq::kMlDsa65SecretKeyBytes> sk;
  pq::ml_dsa_65_keygen(std::span<const std::uint8_t, 32>(xi.data(), 32), pk, sk);
  EXPECT_EQ(to_hex(std::span(pair->public_key).subspan(32)), to_hex(pk));
  EXPECT_EQ(to_hex(pair->secret.bytes()), to_hex(concat({from_hex(kEd25519Seed), xi})));
}

TEST(HybridKeys, TwoGenerationsDiffer) {
  test::SodiumRandom random;
  auto a = generate_kem_keypair(random), b = generate_kem_keypair(random);
  auto c = generate_sig_keypair(random), e = generate_sig_keypair(random);
  ASSERT_TRUE(a && b && c && e);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_FALSE(a->secret == b->secret);
  EXPECT_NE(c->public_key, e->public_key);
  EXPECT_FALSE(c->secret == e->secret);
}

TEST(HybridKeys, RandomSourceFailureIsOsRng) {
  // A failure at each draw: d, z, x25519 for the KEM pair; ed25519, ml-dsa for the signature pair.
  for (int good = 0; good < 3; ++good) {
    FailingRandom random(good);
    auto r = generate_kem_keypair(random);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "os rng failure");
  }
  for (int good = 0; good < 2; ++good) {
    FailingRandom random(good);
    auto r = generate_sig_keypair(random);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "os rng failure");
  }
}

TEST(SecretBlobs, RoundTripReproducesTheSamePublicKeys) {
  test::SodiumRandom random;
  auto kem = generate_kem_keypair(random);
  auto sig = generate_sig_keypair(random);
  ASSERT_TRUE(kem && sig);
  auto kem_blob = kem_secret_to_blob(kem->secret);
  auto sig_blob = sig_secret_to_blob(sig->secret);
  EXPECT_EQ(kem_blob.size(), 96u);
  EXPECT_EQ(kem_blob.capacity(), 96u);
  EXPECT_EQ(sig_blob.size(), 64u);
  auto kem_back = kem_secret_from_blob(kem_blob);
  auto sig_back = sig_secret_from_blob(sig_blob);
  ASSERT_TRUE(kem_back && sig_back);
  EXPECT_TRUE(*kem_back == kem->secret);
  EXPECT_TRUE(*sig_back == sig->secret);
  EXPECT_EQ(kem_public_key(*kem_back), kem->public_key);
  EXPECT_EQ(sig_public_key(*sig_back), sig->public_key);
}

TEST(SecretBlobs, ImportChecksTheLengthOnly) {
  struct Case {
    std::string_view name;
    bool kem;
    std::size_t length;
    std::string_view error; // empty: accepted
  };
  const Case cases[] = {
      {"kem 96", true, 96, ""},
      {"kem 95", true, 95,
       "invalid key encoding: kem secret blob length mismatch: expected 96, got 95"},
      {"kem 97", true, 97,
       "invalid key encoding: kem secret blob length mismatch: expected 96, got 97"},
      {"kem empty", true, 0,
       "invalid key encoding: kem secret blob length mismatch: expected 96, got 0"},
      {"sig 64", false, 64, ""},
      {"sig given 96", false, 96,
       "invalid key encoding: sig secret blob length mismatch: expected 64, got 96"},
      {"sig 63", false, 63,
       "invalid key encoding: sig secret blob length mismatch: expected 64, got 63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> zeros(c.length, 0); // all-zero bytes are a valid secret
    std::string got;
    if (c.kem) {
      auto r = kem_secret_from_blob(zeros);
      if (r) {
        EXPECT_EQ(kem_secret_to_blob(*r), zeros);
      } else {
        got = r.error().display();
      }
    } else {
      auto r = sig_secret_from_blob(zeros);
      if (r) {
        EXPECT_EQ(sig_secret_to_blob(*r), zeros);
      } else {
        got = r.error().display();
      }
    }
    EXPECT_EQ(got, c.error);
  }
}

TEST(SecretBlobs, ReleasedSecretsLeaveZeros) {
  std::vector<std::uint8_t> ones(96, 0xFF);
  alignas(HybridKemSecret) unsigned char kem_storage[sizeof(HybridKemSecret)];
  auto* kem = new (kem_storage) HybridKemSecret(std::span<const std::uint8_t, 96>(ones.data(), 96));
  kem->~HybridKemSecret();
  alignas(HybridSigSecret) unsigned char sig_storage[sizeof(HybridSigSecret)];
  auto* sig = new (sig_storage) HybridSigSecret(std::span<const std::uint8_t, 64>(ones.data(), 64));
  sig->~HybridSigSecret();
  for (unsigned char b : kem_storage) ASSERT_EQ(b, 0);
  for (unsigned char b : sig_storage) ASSERT_EQ(b, 0);

  // A moved-from secret is wiped as well, so a move leaves no second copy.
  HybridKemSecret a(std::span<const std::uint8_t, 96>(ones.data(), 96));
  HybridKemSecret b(std::move(a));
  for (auto byte : a.bytes()) ASSERT_EQ(byte, 0); // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.bytes()[0], 0xFF);
}

} // namespace
} // namespace lm::rdp_crypto
