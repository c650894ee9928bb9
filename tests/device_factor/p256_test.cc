// The software P-256 key: RFC 6979 known answers, OpenSSL's verdict, PKCS#8 form and refusals.
#include <atomic>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "base/ascii.h"
#include "src/device_factor/device_key.h"
#include "src/device_factor/p256.h"
#include "src/device_factor/p256_internal.h"
#include "tests/device_factor/p256_check.h"
#include "tests/support/test_support.h"

namespace lm::device_factor {
namespace {

using test::bytes_of;
using test::hex;
using test::unhex;

struct KnownAnswer {
  std::string message;
  std::string r;
  std::string s;
};

struct Rfc6979Vectors {
  std::string x, ux, uy;
  std::vector<KnownAnswer> answers;
};

// Reads the "name = value" lines of the fixture (lowercased hex).
Rfc6979Vectors load_vectors() {
  std::istringstream in(test::fixture("device_factor/rfc6979_p256_sha256.txt"));
  Rfc6979Vectors v;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 3);
    if (name == "x") v.x = ascii::lowered(value);
    if (name == "Ux") v.ux = ascii::lowered(value);
    if (name == "Uy") v.uy = ascii::lowered(value);
    if (name == "message") v.answers.push_back({value, "", ""});
    if (name == "r") v.answers.back().r = ascii::lowered(value);
    if (name == "s") v.answers.back().s = ascii::lowered(value);
  }
  return v;
}

P256Scalar scalar_of(std::string_view hex_text) {
  auto bytes = unhex(hex_text);
  return P256Scalar(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

std::unique_ptr<SoftwareDeviceKey> key_of(std::string_view hex_text) {
  auto curve = P256Curve::create();
  EXPECT_TRUE(curve);
  auto key = SoftwareDeviceKey::create(std::move(*curve), scalar_of(hex_text));
  EXPECT_TRUE(key) << key.error().message;
  return std::move(*key);
}

TEST(SoftwareKey, MatchesRfc6979KnownAnswersAndOpenSslVerifies) {
  Rfc6979Vectors v = load_vectors();
  ASSERT_EQ(v.answers.size(), 2u);
  auto key = key_of(v.x);
  auto point = key->public_point();
  ASSERT_TRUE(point) << point.error().message;
  EXPECT_EQ(hex(point->x), v.ux);
  EXPECT_EQ(hex(point->y), v.uy);
  auto jwk = key->public_jwk();
  ASSERT_TRUE(jwk);
  for (const auto& a : v.answers) {
    SCOPED_TRACE(a.message);
    auto sig = key->sign(bytes_of(a.message));
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_EQ(hex(*sig), a.r + a.s);
    std::string why;
    EXPECT_TRUE(test::verify_with_jwk(*jwk, bytes_of(a.message), *sig, &why)) << why;
    std::string other = a.message + "!";
    EXPECT_FALSE(test::verify_with_jwk(*jwk, bytes_of(other), *sig));
  }
}

TEST(SoftwareKey, SignsDeterministicallyAndVerifiesAtTheScalarBounds) {
  // The smallest and the largest scalar.
  for (std::string_view d : {"0000000000000000000000000000000000000000000000000000000000000001",
                             "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"}) {
    SCOPED_TRACE(d);
    auto key = key_of(d);
    auto jwk = key->public_jwk();
    ASSERT_TRUE(jwk);
    for (std::string_view message :
         {"", "nonce", "a longer message of more than one SHA-256 block ......."}) {
      auto first = key->sign(bytes_of(message));
      auto second = key->sign(bytes_of(message));
      ASSERT_TRUE(first && second);
      EXPECT_EQ(*first, *second);
      std::string why;
      EXPECT_TRUE(test::verify_with_jwk(*jwk, bytes_of(message), *first, &why)) << why;
    }
  }
}

TEST(SoftwareKey, ScalarRangeIsOneToOrderMinusOne) {
  auto curve = P256Curve::create();
  ASSERT_TRUE(curve);
  const std::map<std::string_view, bool> cases = {
      {"0000000000000000000000000000000000000000000000000000000000000000", false},
      {"0000000000000000000000000000000000000000000000000000000000000001", true},
      {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550", true},
      {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", false},
      {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552", false},
      {"ffffffff00000001000000000000000000000000000000000000000000000000", false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
  };
  for (const auto& [d, valid] : cases) {
    SCOPED_TRACE(d);
    EXPECT_EQ(curve->is_valid_scalar(scalar_of(d)), valid);
  }
}

TEST(SoftwareKey, DrawRedrawsOutOfRangeScalarsAndGivesUpOnABrokenSource) {
  auto curve = P256Curve::create();
  ASSERT_TRUE(curve);
  int draws = 0;
  auto d = p256_draw_scalar(*curve, [&](std::span<std::uint8_t> out) -> Result<void> {
    std::fill(out.begin(), out.end(), draws++ < 2 ? 0xff : 0x07);
    return {};
  });
  ASSERT_TRUE(d);
  EXPECT_EQ(draws, 3);
  EXPECT_EQ(hex(d->bytes()), hex(std::vector<std::uint8_t>(32, 0x07)));
  auto zeros = p256_draw_scalar(*curve, [](std::span<std::uint8_t> out) -> Result<void> {
    std::fill(out.begin(), out.end(), 0);
    return {};
  });
  EXPECT_FALSE(zeros);
  auto broken = p256_draw_scalar(*curve, [](std::span<std::uint8_t>) -> Result<void> {
    return fail(ErrorCode::kUnavailable, "getrandom: no entropy");
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "getrandom: no entropy");
}

TEST(Pkcs8, RoundTripsAndCarriesThePublicPoint) {
  Rfc6979Vectors v = load_vectors();
  auto key = key_of(v.x);
  auto der = key->pkcs8_der();
  ASSERT_TRUE(der) << der.error().message;
  EXPECT_EQ(test::hex(test::pkcs8_public_point(der->bytes())), "04" + v.ux + v.uy);
  // The point sits in the inner ECPrivateKey (OpenSSL could otherwise derive it while reading).
  EXPECT_NE(hex(der->bytes()).find("04" + v.ux + v.uy), std::string::npos);
  auto curve = P256Curve::create();
  ASSERT_TRUE(curve);
  auto back = p256_pkcs8_decode(*curve, der->bytes());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(hex(back->bytes()), v.x);
}

TEST(Pkcs8, RefusesWhatIsNotAP256PrivateKeyInfo) {
  auto key = key_of(load_vectors().x);
  auto der = key->pkcs8_der();
  ASSERT_TRUE(der);
  std::vector<std::uint8_t> good(der->bytes().begin(), der->bytes().end());
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  // The scalar replaced by the group order: well-formed DER, out-of-range key.
  std::vector<std::uint8_t> order_scalar = good;
  std::size_t at = hex(good).find(load_vectors().x) / 2;
  auto order = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::copy(order.begin(), order.end(), order_scalar.begin() + static_cast<std::ptrdiff_t>(at));

  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> der;
  };
  const Case cases[] = {
      {"empty", {}},
      {"garbage", {0x01, 0x02, 0x03}},
      {"truncated", truncated},
      {"trailing_byte", trailing},
      {"p384", test::foreign_pkcs8("P-384")},
      {"ed25519", test::foreign_pkcs8("ED25519")},
      {"scalar_is_the_order", order_scalar},
  };
  auto curve = P256Curve::create();
  ASSERT_TRUE(curve);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = p256_pkcs8_decode(*curve, c.der);
    auto second = p256_pkcs8_decode(*curve, c.der);
    ASSERT_FALSE(first);
    EXPECT_FALSE(first.error().message.empty());
    EXPECT_EQ(first.error(), second.error()); // the same answer on every call
  }
}

// DER element with a definite length, short or long form.
std::vector<std::uint8_t> der_element(std::uint8_t tag, const std::vector<std::uint8_t>& contents) {
  std::vector<std::uint8_t> out{tag};
  if (contents.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(contents.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(contents.size()));
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The reader of stored keys must accept exactly what OpenSSL's own key reader accepts, with the
// same scalar, whichever form the ECPrivateKey inside takes: the forms this program writes and
// near variants of them (optional fields left out, other point encodings, a bad point, lengths,
// versions and curves that differ).
TEST(Pkcs8, ReadsEveryFormAsOpenSslDoes) {
  Rfc6979Vectors v = load_vectors();
  const auto x = unhex(v.x);
  const auto ux = unhex(v.ux), uy = unhex(v.uy);
  const std::vector<std::uint8_t> ec_public_key = {0x06, 0x07, 0x2a, 0x86, 0x48,
                                                   0xce, 0x3d, 0x02, 0x01};
  const std::vector<std::uint8_t> prime256v1 = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x03, 0x01, 0x07};
  const std::vector<std::uint8_t> secp384r1 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
  const std::vector<std::uint8_t> version1 = {0x02, 0x01, 0x01};
  auto pkcs8 = [&](const std::vector<std::uint8_t>& ec_private_key,
                   const std::vector<std::uint8_t>& curve_oid) {
    return der_element(0x30, concat({{0x02, 0x01, 0x00},
                                     der_element(0x30, concat({ec_public_key, curve_oid})),
                                     der_element(0x04, ec_private_key)}));
  };
  auto scalar = [&](const std::vector<std::uint8_t>& d) { return der_element(0x04, d); };
  auto params = [&](const std::vector<std::uint8_t>& oid) { return der_element(0xa0, oid); };
  auto public_key = [&](const std::vector<std::uint8_t>& point, std::uint8_t unused_bits = 0) {
    return der_element(0xa1, der_element(0x03, concat({{unused_bits}, point})));
  };
  auto ec_key = [&](std::initializer_list<std::vector<std::uint8_t>> fields) {
    return der_element(0x30, concat(fields));
  };
  const auto uncompressed = concat({{0x04}, ux, uy});
  const auto compressed = concat({{static_cast<std::uint8_t>(0x02 | (uy.back() & 1))}, ux});
  const auto wrong_parity = concat({{static_cast<std::uint8_t>(0x03 ^ (uy.back() & 1))}, ux});
  auto off_curve = uncompressed;
  off_curve.back() ^= 1;
  const auto truncated_point =
      std::vector<std::uint8_t>(uncompressed.begin(), uncompressed.end() - 1);
  const auto padded_scalar = concat({{0x00}, x});
  const std::vector<std::uint8_t> small_scalar = {0x07};
  std::vector<std::uint8_t> zero_scalar(32, 0);
  auto order = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> der;
  };
  const Case cases[] = {
      {"as_written", pkcs8(ec_key({version1, scalar(x), public_key(uncompressed)}), prime256v1)},
      {"with_parameters",
       pkcs8(ec_key({version1, scalar(x), params(prime256v1), public_key(uncompressed)}),
             prime256v1)},
      {"no_public_key", pkcs8(ec_key({version1, scalar(x)}), prime256v1)},
      {"compressed_point",
       pkcs8(ec_key({version1, scalar(x), public_key(compressed)}), prime256v1)},
      {"compressed_wrong_parity",
       pkcs8(ec_key({version1, scalar(x), public_key(wrong_parity)}), prime256v1)},
      {"point_off_the_curve",
       pkcs8(ec_key({version1, scalar(x), public_key(off_curve)}), prime256v1)},
      {"point_truncated",
       pkcs8(ec_key({version1, scalar(x), public_key(truncated_point)}), prime256v1)},
      {"point_at_infinity", pkcs8(ec_key({version1, scalar(x), public_key({0x00})}), prime256v1)},
      {"empty_point", pkcs8(ec_key({version1, scalar(x), public_key({})}), prime256v1)},
      {"unused_bits",
       pkcs8(ec_key({version1, scalar(x), public_key(uncompressed, 1)}), prime256v1)},
      {"version_0",
       pkcs8(ec_key({{0x02, 0x01, 0x00}, scalar(x), public_key(uncompressed)}), prime256v1)},
      {"scalar_33_bytes", pkcs8(ec_key({version1, scalar(padded_scalar)}), prime256v1)},
      {"scalar_1_byte", pkcs8(ec_key({version1, scalar(small_scalar)}), prime256v1)},
      {"scalar_zero", pkcs8(ec_key({version1, scalar(zero_scalar)}), prime256v1)},
      {"scalar_is_the_order", pkcs8(ec_key({version1, scalar(order)}), prime256v1)},
      {"inner_parameters_p384",
       pkcs8(ec_key({version1, scalar(x), params(secp384r1)}), prime256v1)},
      {"outer_curve_p384", pkcs8(ec_key({version1, scalar(x)}), secp384r1)},
      {"byte_after_ec_private_key",
       pkcs8(concat({ec_key({version1, scalar(x)}), {0x00}}), prime256v1)},
      {"field_after_public_key",
       pkcs8(ec_key({version1, scalar(x), public_key(uncompressed), {0x05, 0x00}}), prime256v1)},
  };
  auto curve = P256Curve::create();
  ASSERT_TRUE(curve);
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = test::openssl_p256_scalar(c.der);
    auto read = p256_pkcs8_decode(*curve, c.der);
    ASSERT_EQ(read.has_value(), !expected.empty())
        << (read ? hex(read->bytes()) : read.error().message);
    if (read) {
      EXPECT_EQ(hex(read->bytes()), expected);
      ++accepted;
    }
  }
  EXPECT_GE(accepted, 5); // the table exercises both answers
}

// The inversion of the signing equation against OpenSSL's BN_mod_inverse: the ends of [1, n-1],
// values whose limbs are all ones or all zeros (where the carries of the Montgomery products run
// furthest), and many seeded random values.
TEST(SoftwareKey, OrderInverseMatchesOpenSsl) {
  const std::string n_hex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  BnPtr n(BN_new()), rr(BN_new()), x(BN_new()), want(BN_new());
  BnCtxPtr ctx(BN_CTX_new());
  BIGNUM* raw = n.get();
  ASSERT_EQ(BN_hex2bn(&raw, n_hex.c_str()), 64);
  ASSERT_EQ(BN_set_bit(rr.get(), 512), 1);
  ASSERT_EQ(BN_nnmod(rr.get(), rr.get(), n.get(), ctx.get()), 1);
  auto n_bytes = unhex(n_hex);
  std::array<std::uint8_t, 32> rr_bytes{};
  ASSERT_EQ(BN_bn2binpad(rr.get(), rr_bytes.data(), 32), 32);
  OrderLimbs rr_limbs{};
  for (std::size_t i = 0; i < 32; ++i)
    rr_limbs[3 - i / 8] = (rr_limbs[3 - i / 8] << 8) | rr_bytes[i];
  const OrderField field =
      OrderField::of(std::span<const std::uint8_t, 32>(n_bytes.data(), 32), rr_limbs);

  std::vector<std::string> values = {
      "0000000000000000000000000000000000000000000000000000000000000001",
      "0000000000000000000000000000000000000000000000000000000000000002",
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550", // n-1
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f", // n-2
      "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8", // (n-1)/2
      "8000000000000000000000000000000000000000000000000000000000000000",
      "00000000ffffffff00000000000000004319055258e8617b0c46353d039cdaaf", // 2^256 mod n
      "ffffffff00000000ffffffffffffffff00000000000000000000000000000000",
      "ffffffff00000000fffffffffffffffeffffffffffffffffffffffffffffffff",
      "000000000000000000000000000000000000000000000000ffffffffffffffff",
      "00000000000000000000000000000000ffffffffffffffffffffffffffffffff",
      "0000000000000000ffffffffffffffffffffffffffffffffffffffffffffffff",
      "0000000000000000000000000000000000000000000000010000000000000000",
      "0000000000000001000000000000000000000000000000000000000000000000",
  };
  std::mt19937_64 random(6979);
  while (values.size() < 5000) {
    std::array<std::uint8_t, 32> bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    values.push_back(hex(bytes));
  }
  int checked = 0;
  for (const auto& value : values) {
    auto bytes = unhex(value);
    ASSERT_NE(BN_bin2bn(bytes.data(), 32, x.get()), nullptr);
    if (BN_is_zero(x.get()) || BN_cmp(x.get(), n.get()) >= 0) continue; // outside [1, n-1]
    ASSERT_NE(BN_mod_inverse(want.get(), x.get(), n.get(), ctx.get()), nullptr);
    std::array<std::uint8_t, 32> want_bytes{}, got{};
    ASSERT_EQ(BN_bn2binpad(want.get(), want_bytes.data(), 32), 32);
    order_inverse(field, std::span<const std::uint8_t, 32>(bytes.data(), 32), got);
    ASSERT_EQ(hex(got), hex(want_bytes)) << "x = " << value;
    ++checked;
  }
  EXPECT_GE(checked, 4000);
}

// All curves share one state built once per process: threads that each load the key and sign at
// the same time get the signatures one thread alone gets.
TEST(SoftwareKey, ThreadsSigningAtOnceGetTheSignaturesOfOneThread) {
  Rfc6979Vectors v = load_vectors();
  auto der = key_of(v.x)->pkcs8_der();
  ASSERT_TRUE(der);
  std::vector<std::string> messages;
  std::vector<P256Signature> expected;
  for (int i = 0; i < 8; ++i) {
    messages.push_back("nonce " + std::to_string(i));
    auto sig = key_of(v.x)->sign(bytes_of(messages.back()));
    ASSERT_TRUE(sig);
    expected.push_back(*sig);
  }
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 25; ++round) {
        auto curve = P256Curve::create();
        if (!curve) {
          ++wrong;
          continue;
        }
        auto d = p256_pkcs8_decode(*curve, der->bytes());
        auto key = d ? SoftwareDeviceKey::create(std::move(*curve), std::move(*d))
                     : Result<std::unique_ptr<SoftwareDeviceKey>>(tl::unexpected(d.error()));
        if (!key) {
          ++wrong;
          continue;
        }
        for (std::size_t i = 0; i < messages.size(); ++i) {
          auto sig = (*key)->sign(bytes_of(messages[i]));
          if (!sig || *sig != expected[i]) ++wrong;
          ++done;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(done.load(), 4 * 25 * 8);
}

} // namespace
} // namespace lm::device_factor
