// The canonical bundle encoding and fingerprint, pinned by the published examples.
#include <gtest/gtest.h>

#include "loamstead-rdp-crypto/identity/bundle.h"
#include "tests/support/hex.h"

namespace lm::rdp_crypto {
namespace {

using test::to_hex;

std::string fingerprint(const IdentityBundle& b) {
  auto d = b.digest();
  return d ? to_hex(*d) : "error: " + d.error().display();
}

IdentityBundle minted_shape() {
  return IdentityBundle::make(1, std::string(kKemAlgId), std::string(kSigAlgId),
                              std::vector<std::uint8_t>(1216, 0),
                              std::vector<std::uint8_t>(1984, 0), 0, 63072000);
}

TEST(BundleEncoding, SmallestBundle) {
  auto b = IdentityBundle::make(1, "", "", {}, {}, 0, 0);
  auto enc = encode_identity_bundle(b);
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> want(53, 0);
  want[0] = 1;
  EXPECT_EQ(*enc, want);
  EXPECT_EQ(fingerprint(b), "f6303c05d9d35cfba84718aa98720ad82569bef77b2c236c0e4f5e211f3cc3b0");
}

TEST(BundleEncoding, MintedShape) {
  auto b = minted_shape();
  auto enc = encode_identity_bundle(b);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), 3287u);
  std::string hex = to_hex(*enc);
  EXPECT_EQ(hex.substr(0, 24 + 34),
            "010000001100000000000000" +
                to_hex(std::span(reinterpret_cast<const std::uint8_t*>(kKemAlgId.data()),
                                 kKemAlgId.size())));
  // Length of public_key_kem after the two identifiers, of public_key_sig after that key.
  EXPECT_EQ(hex.substr(2 * (4 + 25 + 25), 16), "c004000000000000");
  EXPECT_EQ(hex.substr(2 * (4 + 25 + 25 + 8 + 1216), 16), "c007000000000000");
  EXPECT_EQ(hex.substr(hex.size() - 2 * 17), "0000000000000000"
                                             "0067c20300000000"
                                             "00");
  EXPECT_EQ(fingerprint(b), "e091809d327a797f1e2fd652aa3bc0dea88d4b356931d8b51b966feea1519d15");
}

TEST(BundleEncoding, SignatureNeverChangesTheFingerprint) {
  auto base = fingerprint(minted_shape());
  for (std::vector<std::uint8_t> sig :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(64, 0xEE)}) {
    auto b = minted_shape();
    b.signature_by_previous = sig;
    EXPECT_EQ(fingerprint(b), base);
    EXPECT_EQ(encode_identity_bundle(b), encode_identity_bundle(minted_shape()));
  }
}

TEST(BundleEncoding, EveryOtherFieldChangesTheFingerprint) {
  const std::string base = fingerprint(minted_shape());
  struct Case {
    std::string_view name;
    void (*change)(IdentityBundle&);
  };
  const Case cases[] = {
      {"version", [](IdentityBundle& b) { b.version = 2; }},
      {"kem_alg_id", [](IdentityBundle& b) { b.kem_alg_id.back() = '9'; }},
      {"sig_alg_id", [](IdentityBundle& b) { b.sig_alg_id += " "; }},
      {"kem key byte", [](IdentityBundle& b) { b.public_key_kem[700] ^= 1; }},
      {"sig key byte", [](IdentityBundle& b) { b.public_key_sig[1983] ^= 0x80; }},
      {"valid_from", [](IdentityBundle& b) { b.valid_from = 1; }},
      {"valid_until", [](IdentityBundle& b) { b.valid_until += 1; }},
      // Moving a byte between two adjacent fields keeps the total but not the framing.
      {"boundary",
       [](IdentityBundle& b) {
         b.kem_alg_id.pop_back();
         b.sig_alg_id.insert(b.sig_alg_id.begin(), '8');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = minted_shape();
    c.change(b);
    auto fp = fingerprint(b);
    EXPECT_NE(fp, base);
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(BundleEncoding, SizeLimitIsInclusive) {
  // 53 fixed bytes + 16331 bytes of texts and keys = 16384.
  auto b = IdentityBundle::make(1, "ab", "c", std::vector<std::uint8_t>(16000, 1),
                                std::vector<std::uint8_t>(328, 2), 5, 6);
  auto enc = encode_identity_bundle(b);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->size(), kBundleEncodingLimit);
  EXPECT_EQ(fingerprint(b).size(), 64u);

  b.public_key_sig.push_back(3);
  auto over = encode_identity_bundle(b);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "serialization failure");
  EXPECT_EQ(fingerprint(b), "error: serialization failure");
}

TEST(BundleEncoding, TextLengthCountsBytes) {
  auto b = IdentityBundle::make(1, "\xc3\xa9", "", {}, {}, 0, 0); // one character, two bytes
  auto enc = encode_identity_bundle(b);
  ASSERT_TRUE(enc);
  EXPECT_EQ(to_hex(std::span(*enc).subspan(4, 10)), "0200000000000000c3a9");
}

} // namespace
} // namespace lm::rdp_crypto
