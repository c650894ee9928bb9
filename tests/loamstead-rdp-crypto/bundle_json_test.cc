// JSON forms of the identity bundle: the compact writer and the two reading forms.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "loamstead-rdp-crypto/identity/bundle_json.h"

namespace lm::rdp_crypto {
namespace {

IdentityBundle sample() {
  return IdentityBundle::make(1, "X25519+ML-KEM-768", "Ed25519+ML-DSA-65", {0, 1, 255}, {7},
                              1700000000, 1763072000);
}

std::string write(const IdentityBundle& b) {
  std::string out;
  identity_bundle_to_json(out, b);
  return out;
}

// "ok <re-written bundle>" or "err <reader text>".
std::string read(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return "err " + v.error().message;
  auto b = identity_bundle_from_json(*v);
  if (!b) return "err " + b.error().message;
  return "ok " + write(*b);
}

constexpr std::string_view kSampleJson =
    R"({"version":1,"kem_alg_id":"X25519+ML-KEM-768","sig_alg_id":"Ed25519+ML-DSA-65","public_key_kem":[0,1,255],)"
    R"("public_key_sig":[7],"valid_from":1700000000,"valid_until":1763072000,"signature_by_previous":null})";

TEST(BundleJson, WritesCompactMembersInOrder) {
  EXPECT_EQ(write(sample()), kSampleJson);
  auto b = sample();
  b.public_key_kem.clear();
  b.signature_by_previous = std::vector<std::uint8_t>{};
  std::string text = write(b);
  EXPECT_NE(text.find(R"("public_key_kem":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("signature_by_previous":[]})"), std::string::npos);
}

TEST(BundleJson, RoundTripsEqual) {
  using Sig = std::optional<std::vector<std::uint8_t>>;
  for (const Sig& sig :
       {Sig{}, Sig{std::vector<std::uint8_t>{}}, Sig{std::vector<std::uint8_t>{9, 8}}}) {
    auto b = sample();
    b.signature_by_previous = sig;
    auto v = json::parse_strict(write(b));
    ASSERT_TRUE(v);
    auto back = identity_bundle_from_json(*v);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    EXPECT_EQ(back->digest(), b.digest());
  }
}

TEST(BundleJson, ReadingRules) {
  const std::string ok = "ok " + std::string(kSampleJson);
  const std::string sig_null = R"(,"signature_by_previous":null)";
  const std::string common =
      R"("kem_alg_id":"X25519+ML-KEM-768","sig_alg_id":"Ed25519+ML-DSA-65",)"
      R"("public_key_kem":[0,1,255],"public_key_sig":[7],"valid_from":1700000000)";
  auto with = [&](std::string members) { return "{" + members + "}"; };
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"reverse order",
       R"({"signature_by_previous":null,"valid_until":1763072000,"valid_from":1700000000,"public_key_sig":[7],)"
       R"("public_key_kem":[0,1,255],"sig_alg_id":"Ed25519+ML-DSA-65","kem_alg_id":"X25519+ML-KEM-768","version":1})",
       ok},
      {"array form",
       R"([1,"X25519+ML-KEM-768","Ed25519+ML-DSA-65",[0,1,255],[7],1700000000,1763072000,null])",
       ok},
      {"array of seven",
       R"([1,"X25519+ML-KEM-768","Ed25519+ML-DSA-65",[0,1,255],[7],1700000000,1763072000])",
       "err invalid length 7, expected struct IdentityBundle with 8 elements"},
      {"array of nine", R"([1,"a","b",[],[],0,0,null,0])",
       "err invalid length 9, expected struct IdentityBundle with 8 elements"},
      {"signature member missing",
       with(R"("version":1,)" + common + R"(,"valid_until":1763072000)"),
       "err missing field `signature_by_previous`"},
      {"version and valid_until missing", with(common + sig_null), "err missing field `version`"},
      {"capital V is no field",
       with(R"("Version":1,)" + common + R"(,"valid_until":1763072000)" + sig_null),
       "err missing field `version`"},
      {"unknown nested member skipped",
       with(R"("extra":{"a":[1,{"b":null}]},"version":1,)" + common +
            R"(,"valid_until":1763072000)" + sig_null),
       ok},
      {"valid_from twice, same value",
       with(R"("version":1,)" + common + R"(,"valid_from":1700000000,"valid_until":1763072000)" +
            sig_null),
       "err duplicate field `valid_from`"},
      {"version u32 max", R"([4294967295,"","",[],[],0,18446744073709551615,null])",
       R"(ok {"version":4294967295,"kem_alg_id":"","sig_alg_id":"","public_key_kem":[],"public_key_sig":[],)"
       R"("valid_from":0,"valid_until":18446744073709551615,"signature_by_previous":null})"},
      {"version over u32", R"([4294967296,"","",[],[],0,0,null])",
       "err invalid value: integer `4294967296`, expected u32"},
      {"valid_until over u64", R"([1,"","",[],[],0,18446744073709551616,null])",
       "err invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"version -1", R"([-1,"","",[],[],0,0,null])",
       "err invalid value: integer `-1`, expected u32"},
      {"version -0", R"([-0,"","",[],[],0,0,null])",
       "err invalid value: integer `0`, expected u32"},
      {"version 1.0", R"([1.0,"","",[],[],0,0,null])",
       "err invalid type: floating point `1.0`, expected u32"},
      {"version 1e3", R"([1e3,"","",[],[],0,0,null])",
       "err invalid type: floating point `1000.0`, expected u32"},
      {"version quoted", R"(["1","","",[],[],0,0,null])",
       R"(err invalid type: string "1", expected u32)"},
      {"byte 256", R"([1,"","",[256],[],0,0,null])",
       "err invalid value: integer `256`, expected u8"},
      {"byte -1", R"([1,"","",[-1],[],0,0,null])", "err invalid value: integer `-1`, expected u8"},
      {"byte 1.0", R"([1,"","",[1.0],[],0,0,null])",
       "err invalid type: floating point `1.0`, expected u8"},
      {"byte quoted", R"([1,"","",["1"],[],0,0,null])",
       R"(err invalid type: string "1", expected u8)"},
      {"bytes as a string", R"([1,"","","ab",[255],0,0,""])",
       R"(ok {"version":1,"kem_alg_id":"","sig_alg_id":"","public_key_kem":[97,98],"public_key_sig":[255],)"
       R"("valid_from":0,"valid_until":0,"signature_by_previous":[]})"},
      {"bytes as an object", R"([1,"","",{},[],0,0,null])",
       "err invalid type: map, expected byte array"},
      {"kem id null", R"([1,null,"",[],[],0,0,null])", "err invalid type: null, expected a string"},
      {"not a record", "null", "err invalid type: null, expected struct IdentityBundle"},
      {"a string", R"("x")", R"(err invalid type: string "x", expected struct IdentityBundle)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.input), c.want);
  }
}

TEST(BundleJson, ListsOfBundles) {
  std::string out;
  const IdentityBundle two[] = {sample(), IdentityBundle::make(2, "k", "s", {}, {}, 0, 1)};
  json::Writer w(out);
  w.open_object();
  w.key("bundle");
  write_json(w, two[1]);
  w.key("chain");
  write_json(w, std::span<const IdentityBundle>(two));
  w.key("empty");
  write_json(w, std::span<const IdentityBundle>());
  w.close_object();
  EXPECT_EQ(out.substr(0, 11), R"({"bundle":{)");
  EXPECT_NE(out.find(R"(},"chain":[{"version":1,)"), std::string::npos);
  EXPECT_TRUE(out.ends_with(R"("signature_by_previous":null}],"empty":[]})")) << out;
  auto v = json::parse_strict(out);
  ASSERT_TRUE(v) << out;
  auto chain = bundle_list_from_json((*v)["chain"]);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0], two[0]);
  EXPECT_EQ((*chain)[1], two[1]);
  EXPECT_EQ(bundle_list_from_json((*v)["empty"])->size(), 0u);
  auto not_list = bundle_list_from_json((*v)["bundle"]);
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence");
}

} // namespace
} // namespace lm::rdp_crypto
