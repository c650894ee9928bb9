// ML-KEM-768 and ML-DSA-65 key generation against every NIST ACVP key-generation case.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "loamstead-rdp-crypto/pq/keccak_x4.h"
#include "loamstead-rdp-crypto/pq/ml_dsa_65.h"
#include "loamstead-rdp-crypto/pq/ml_kem_768.h"
#include "tests/support/hex.h"
#include "tests/support/test_support.h"

namespace lm::rdp_crypto::pq {
namespace {

using test::from_hex;

// Every test of every group, as (tgId, test object).
template <class Fn>
int for_each_case(const std::string& fixture, std::string_view parameter_set, Fn&& fn) {
  auto doc = json::parse_strict(test::fixture(fixture));
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  if (!doc) return 0;
  int count = 0;
  for (const auto& group : (*doc)["testGroups"]) {
    EXPECT_EQ(group["parameterSet"].get<std::string>(), parameter_set);
    for (const auto& tc : group["tests"]) {
      SCOPED_TRACE("tgId " + std::to_string(group["tgId"].get<int>()) + " tcId " +
                   std::to_string(tc["tcId"].get<int>()));
      fn(tc);
      ++count;
    }
  }
  return count;
}

// Runs fn on the portable path and, where the processor has AVX2, again on the four-way SHAKE128
// path of the matrix samplers; both must give every known answer.
template <class Fn> void on_each_path(Fn&& fn) {
  set_keccak_x4_enabled(false);
  {
    SCOPED_TRACE("portable path");
    fn();
  }
  set_keccak_x4_enabled(true);
  if (keccak_x4_available()) {
    SCOPED_TRACE("AVX2 path");
    fn();
  }
}

TEST(MlKem768, EveryAcvpKeyGenCase) {
  on_each_path([] {
    int n = for_each_case("pq/mlkem768-keygen.json", "ML-KEM-768", [](const json::Value& tc) {
      auto d = from_hex(tc["d"].get<std::string>());
      auto z = from_hex(tc["z"].get<std::string>());
      ASSERT_EQ(d.size(), 32u);
      ASSERT_EQ(z.size(), 32u);
      std::array<std::uint8_t, kMlKem768EncapsKeyBytes> ek;
      std::array<std::uint8_t, kMlKem768DecapsKeyBytes> dk;
      ml_kem_768_keygen(std::span<const std::uint8_t, 32>(d.data(), 32),
                        std::span<const std::uint8_t, 32>(z.data(), 32), ek, dk);
      EXPECT_EQ(test::to_hex(ek), test::to_hex(from_hex(tc["ek"].get<std::string>())));
      EXPECT_EQ(test::to_hex(dk), test::to_hex(from_hex(tc["dk"].get<std::string>())));
    });
    EXPECT_EQ(n, 25);
  });
}

TEST(MlDsa65, EveryAcvpKeyGenCase) {
  on_each_path([] {
    int n = for_each_case("pq/mldsa65-keygen.json", "ML-DSA-65", [](const json::Value& tc) {
      auto seed = from_hex(tc["seed"].get<std::string>());
      ASSERT_EQ(seed.size(), 32u);
      std::array<std::uint8_t, kMlDsa65PublicKeyBytes> pk;
      std::array<std::uint8_t, kMlDsa65SecretKeyBytes> sk;
      ml_dsa_65_keygen(std::span<const std::uint8_t, 32>(seed.data(), 32), pk, sk);
      EXPECT_EQ(test::to_hex(pk), test::to_hex(from_hex(tc["pk"].get<std::string>())));
      EXPECT_EQ(test::to_hex(sk), test::to_hex(from_hex(tc["sk"].get<std::string>())));
    });
    EXPECT_EQ(n, 25);
  });
}

} // namespace
} // namespace lm::rdp_crypto::pq
