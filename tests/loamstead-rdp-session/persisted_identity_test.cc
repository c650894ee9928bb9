// The persisted identity record: building from secrets, the compact writer and both readers.
#include <gtest/gtest.h>

#include "loamstead-rdp-crypto/identity/bundle_json.h"
#include "loamstead-rdp-session/identity/persisted_identity.h"
#include "loamstead-rdp-session/identity/pubkey_hash.h"
#include "platform/random_source.h"
#include "tests/support/sodium_random.h"

namespace lm::rdp_session {
namespace {

using rdp_crypto::IdentityBundle;

struct Minted {
  IdentityBundle bundle;
  rdp_crypto::HybridKemSecret kem;
  rdp_crypto::HybridSigSecret sig;
};

Minted mint() {
  test::SodiumRandom random;
  auto kem = rdp_crypto::generate_kem_keypair(random);
  auto sig = rdp_crypto::generate_sig_keypair(random);
  EXPECT_TRUE(kem && sig);
  auto b = IdentityBundle::make(1, "X25519+ML-KEM-768", "Ed25519+ML-DSA-65", kem->public_key,
                                sig->public_key, 1700000000, 1700000000 + 63072000);
  return {b, kem->secret, sig->secret};
}

std::string bundle_json(const IdentityBundle& b) {
  std::string out;
  rdp_crypto::identity_bundle_to_json(out, b);
  return out;
}

TEST(PersistedIdentity, FreshIdentityRecord) {
  Minted m = mint();
  const IdentityBundle chain[] = {m.bundle};
  PersistedIdentity p = to_persisted_identity(m.bundle, chain, m.kem, m.sig);
  EXPECT_EQ(p.v, 2u);
  ASSERT_EQ(p.chain.size(), 1u);
  EXPECT_EQ(p.chain[0], p.bundle);
  EXPECT_EQ(p.kem_sk_b64.size(), 128u);
  EXPECT_EQ(p.sig_sk_b64.size(), 88u);
  EXPECT_EQ(p.sig_sk_b64.substr(86), "==");
  ASSERT_EQ(p.rotation_history.size(), 1u);
  EXPECT_EQ(p.rotation_history[0].chain_index, 0u);
  EXPECT_EQ(p.rotation_history[0].hash_hex, *bundle_pubkey_hash_hex(m.bundle));
  EXPECT_EQ(p.rotation_history[0].public_key_sig, m.bundle.public_key_sig);

  Secret text = persisted_identity_to_json(p);
  std::string_view t = text.view();
  EXPECT_EQ(t.substr(0, 6), "{\"v\":2");
  EXPECT_EQ(t.find_first_of(" \n\r\t"), std::string_view::npos);
  EXPECT_NE(t.find(",\"rotation_history\":[{\"chain_index\":0,\"hash_hex\":\""),
            std::string_view::npos);
  EXPECT_TRUE(t.ends_with("]}]}")); // the last entry's key array, the entry, the list, the record
  auto back = persisted_identity_from_json_text(t);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);
}

// The stored text byte for byte (member order, byte arrays, escapes, an absent signature): a
// file written by an earlier build must read back and be rewritten the same.
TEST(PersistedIdentity, StoredTextIsByteStable) {
  PersistedIdentity p;
  p.bundle = IdentityBundle::make(1, "X25519+ML-KEM-768", "Ed25519+ML-DSA-65", {0, 1, 255}, {7},
                                  1700000000, 1763072000);
  IdentityBundle older = IdentityBundle::make(0, "k\"1", "s\\2", {}, {9, 8}, 0, 1);
  older.signature_by_previous = std::vector<std::uint8_t>{3, 4};
  p.chain = {older, p.bundle};
  p.kem_sk_b64 = "QUJD+/==";
  p.sig_sk_b64 = "tab\there";
  p.rotation_history = {{0, "ab01", 5, 6, {1, 2}}, {1, "cd", 7, 8, {}}};
  Secret text = persisted_identity_to_json(p);
  constexpr std::string_view kGolden =
      R"({"v":2,"bundle":{"version":1,"kem_alg_id":"X25519+ML-KEM-768","sig_alg_id":"Ed25519+ML-DSA-65",)"
      R"("public_key_kem":[0,1,255],"public_key_sig":[7],"valid_from":1700000000,"valid_until":1763072000,)"
      R"("signature_by_previous":null},"chain":[{"version":0,"kem_alg_id":"k\"1","sig_alg_id":"s\\2",)"
      R"("public_key_kem":[],"public_key_sig":[9,8],"valid_from":0,"valid_until":1,"signature_by_previous":[3,4]},)"
      R"({"version":1,"kem_alg_id":"X25519+ML-KEM-768","sig_alg_id":"Ed25519+ML-DSA-65","public_key_kem":[0,1,255],)"
      R"("public_key_sig":[7],"valid_from":1700000000,"valid_until":1763072000,"signature_by_previous":null}],)"
      R"("kem_sk_b64":"QUJD+/==","sig_sk_b64":"tab\there","rotation_history":[{"chain_index":0,"hash_hex":"ab01",)"
      R"("valid_from":5,"valid_until":6,"public_key_sig":[1,2]},{"chain_index":1,"hash_hex":"cd","valid_from":7,)"
      R"("valid_until":8,"public_key_sig":[]}]})";
  EXPECT_EQ(text.view(), kGolden);
  auto back = persisted_identity_from_json_text(text.view());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);
}

TEST(PersistedIdentity, HistoryKeepsPositionsOverAnUnhashableBundle) {
  auto small = IdentityBundle::make(1, "k", "s", {1}, {2}, 0, 1);
  auto huge = IdentityBundle::make(1, "k", "s", std::vector<std::uint8_t>(20000), {}, 0, 1);
  const IdentityBundle chain[] = {small, huge, small};
  auto history = build_rotation_history(chain);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].chain_index, 0u);
  EXPECT_EQ(history[1].chain_index, 2u);
  auto failed = rotation_entry_from_bundle(huge, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "identity error: hash: serialization failure");

  // An empty chain writes empty arrays and reads back.
  PersistedIdentity empty = to_persisted_identity(small, {}, rdp_crypto::HybridKemSecret(),
                                                  rdp_crypto::HybridSigSecret());
  std::string text(persisted_identity_to_json(empty).view());
  EXPECT_NE(text.find("\"chain\":[],"), std::string::npos);
  EXPECT_TRUE(text.ends_with(",\"rotation_history\":[]}"));
  auto back = persisted_identity_from_json_text(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->chain.empty());
}

TEST(PersistedIdentity, ReadingRules) {
  const std::string b = bundle_json(IdentityBundle::make(1, "k", "s", {1}, {2}, 3, 4));
  const std::string entry =
      R"({"chain_index":0,"hash_hex":"ab","valid_from":3,"valid_until":4,"public_key_sig":[2]})";
  // "v=<v> chain=<n> kem=<len> sig=<len> history=<n>" or "err <text>".
  auto read = [](std::string_view text) -> std::string {
    auto p = persisted_identity_from_json_text(text);
    if (!p) return "err " + p.error().message;
    return "v=" + std::to_string(p->v) + " chain=" + std::to_string(p->chain.size()) +
           " kem=" + std::to_string(p->kem_sk_b64.size()) +
           " sig=" + std::to_string(p->sig_sk_b64.size()) +
           " history=" + std::to_string(p->rotation_history.size());
  };
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"no v is legacy 1", R"({"bundle":)" + b + R"(,"chain":[)" + b + "]}",
       "v=1 chain=1 kem=0 sig=0 history=0"},
      {"only v, bundle, chain", R"({"v":2,"bundle":)" + b + R"(,"chain":[)" + b + "]}",
       "v=2 chain=1 kem=0 sig=0 history=0"},
      {"all six",
       R"({"v":2,"bundle":)" + b + R"(,"chain":[)" + b +
           R"(],"kem_sk_b64":"QUJD","sig_sk_b64":"QQ==",)" + R"("rotation_history":[)" + entry +
           "]}",
       "v=2 chain=1 kem=4 sig=4 history=1"},
      {"v 0", R"({"v":0,"bundle":)" + b + R"(,"chain":[]})", "v=0 chain=0 kem=0 sig=0 history=0"},
      {"v 4294967296", R"({"v":4294967296,"bundle":)" + b + R"(,"chain":[]})",
       "err invalid value: integer `4294967296`, expected u32"},
      {"v negative", R"({"v":-1,"bundle":)" + b + R"(,"chain":[]})",
       "err invalid value: integer `-1`, expected u32"},
      {"v null", R"({"v":null,"bundle":)" + b + R"(,"chain":[]})",
       "err invalid type: null, expected u32"},
      {"kem_sk_b64 null", R"({"bundle":)" + b + R"(,"chain":[],"kem_sk_b64":null})",
       "err invalid type: null, expected a string"},
      {"chain null", R"({"bundle":)" + b + R"(,"chain":null})",
       "err invalid type: null, expected a sequence"},
      {"history null", R"({"bundle":)" + b + R"(,"chain":[],"rotation_history":null})",
       "err invalid type: null, expected a sequence"},
      {"history an object", R"({"bundle":)" + b + R"(,"chain":[],"rotation_history":{}})",
       "err invalid type: map, expected a sequence"},
      {"no bundle", R"({"v":2,"chain":[]})", "err missing field `bundle`"},
      {"no chain", R"({"v":2,"bundle":)" + b + "}", "err missing field `chain`"},
      {"extra nested key", R"({"x":{"y":[{"z":1}]},"bundle":)" + b + R"(,"chain":[]})",
       "v=1 chain=0 kem=0 sig=0 history=0"},
      {"key twice", R"({"bundle":)" + b + R"(,"chain":[],"chain":[]})",
       "err duplicate field `chain`"},
      {"array of three", "[2," + b + ",[]]", "v=2 chain=0 kem=0 sig=0 history=0"},
      {"array of six", "[2," + b + R"(,[],"QUJD","",[]])", "v=2 chain=0 kem=4 sig=0 history=0"},
      {"array of two", "[2," + b + "]",
       "err invalid length 2, expected struct PersistedIdentity with 6 elements"},
      {"array of one", "[2]",
       "err invalid length 1, expected struct PersistedIdentity with 6 elements"},
      {"array of none", "[]",
       "err invalid length 1, expected struct PersistedIdentity with 6 elements"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"bundle":)" +
           b + R"(,"chain":[]})",
       "err syntax error at line 1, column 1: byte-order mark before the value"},
      {"nul after the record", R"({"bundle":)" + b + R"(,"chain":[]})" + std::string(1, '\0') + "x",
       "err syntax error at line 1, column " +
           std::to_string((R"({"bundle":)" + b + R"(,"chain":[]})").size() + 1) +
           ": NUL byte in the text"},
      {"array of seven", "[2," + b + R"(,[],"","",[],0])",
       "err invalid length 7, expected struct PersistedIdentity with 6 elements"},
      {"trailing whitespace", R"({"bundle":)" + b + R"(,"chain":[]})" + " \t\r\n",
       "v=1 chain=0 kem=0 sig=0 history=0"},
      {"null", "null", "err invalid type: null, expected struct PersistedIdentity"},
      {"entry without public_key_sig",
       R"({"bundle":)" + b +
           R"(,"chain":[],"rotation_history":[{"chain_index":0,"hash_hex":"ab","valid_from":3,"valid_until":4}]})",
       "err missing field `public_key_sig`"},
      {"entry of four values",
       R"({"bundle":)" + b + R"(,"chain":[],"rotation_history":[[0,"ab",3,4]]})",
       "err invalid length 4, expected struct RotationHistoryEntry with 5 elements"},
      {"entry a string", R"({"bundle":)" + b + R"(,"chain":[],"rotation_history":["x"]})",
       R"(err invalid type: string "x", expected struct RotationHistoryEntry)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.input), c.want);
  }
  // Any other trailing character fails (the JSON layer's own syntax error).
  auto trailing = persisted_identity_from_json_text(R"({"bundle":)" + b + R"(,"chain":[]} x)");
  ASSERT_FALSE(trailing);
  // Raw bytes read the same way.
  std::string text = R"({"bundle":)" + b + R"(,"chain":[]})";
  auto from_bytes = persisted_identity_from_json_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(from_bytes->bundle.valid_until, 4u);
}

} // namespace
} // namespace lm::rdp_session
