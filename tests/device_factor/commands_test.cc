// device_factor_sign and device_factor_public_key through the real dispatcher, with a scripted TPM
// and an in-memory credential store; and load_device_key's choice of backend.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "src/device_factor/base64url.h"
#include "src/device_factor/device_factor.h"
#include "tests/device_factor/p256_check.h"
#include "tests/support/command_harness.h"
#include "tests/support/fake_hardware_keys.h"
#include "tests/support/test_support.h"

namespace lm::device_factor {
namespace {

using test::bytes_of;
using test::hex;

const std::string kService(kKeystoreService);
const std::pair<std::string, std::string> kKeyEntry{kService, std::string(kSoftwareKeyAccount)};
const std::pair<std::string, std::string> kFingerprintEntry{kService,
                                                            std::string(kFingerprintAccount)};

struct PublicKeyAnswer {
  std::string jwk;
  std::string kind;
  std::string fingerprint;
  bool hardware = false;
};

// Parses the record, checking its member order and types on the way.
PublicKeyAnswer parse_record(const test::Answer& answer) {
  EXPECT_TRUE(answer.ok) << answer.dump();
  auto v = json::parse_strict(answer.json);
  EXPECT_TRUE(v && v->is_object()) << answer.json;
  if (!v || !v->is_object()) return {};
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"publicKeyJwk", "kind", "fingerprint", "hardwareBacked"}));
  PublicKeyAnswer out{(*v)["publicKeyJwk"].get<std::string>(), (*v)["kind"].get<std::string>(),
                      (*v)["fingerprint"].get<std::string>(), (*v)["hardwareBacked"].get<bool>()};
  // The exact text: compact, members in this order, texts with their quotes and backslashes
  // escaped (they hold no other character that needs escaping).
  auto literal = [](std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\"";
  };
  EXPECT_EQ(answer.json, R"({"publicKeyJwk":)" + literal(out.jwk) + R"(,"kind":)" +
                             literal(out.kind) + R"(,"fingerprint":)" + literal(out.fingerprint) +
                             R"(,"hardwareBacked":)" + (out.hardware ? "true" : "false") + "}");
  return out;
}

// The signature of a sign answer, checked to be a JSON string of 86 base64url characters.
std::vector<std::uint8_t> parse_signature(const test::Answer& answer) {
  EXPECT_TRUE(answer.ok) << answer.dump();
  auto v = json::parse_strict(answer.json);
  if (!v || !v->is_string()) {
    ADD_FAILURE() << answer.json;
    return {};
  }
  std::string text = v->get<std::string>();
  EXPECT_EQ(text.size(), 86u);
  EXPECT_EQ(text.find('='), std::string::npos);
  auto bytes = base64url_decode(text);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

std::string sign_args(std::string_view nonce) {
  return R"({"nonceB64url":")" + std::string(nonce) + R"("})";
}

class DeviceFactorCommands : public ::testing::Test {
protected:
  DeviceFactorCommands() {
    tpm_.public_key = {std::vector<std::uint8_t>(32, 0x0a), std::vector<std::uint8_t>(32, 0x0b)};
    tpm_.signature = {std::vector<std::uint8_t>(32, 0x0c), std::vector<std::uint8_t>(32, 0x0d)};
  }
  platform::Platform platform() {
    platform::Platform p;
    p.hardware_keys = &tpm_;
    p.credentials = &store_;
    p.random = &random_;
    return p;
  }
  void no_tpm() {
    tpm_.open_error = Error{ErrorCode::kUnavailable, "open TPM provider: no device"};
  }

  test::FakeHardwareKeyStore tpm_;
  test::WriteFailingCredentialStore store_;
  test::FixedRandom random_{0x40};
};

TEST_F(DeviceFactorCommands, WithoutTpmTheSoftwareKeyIsCreatedOnceAndKept) {
  no_tpm();
  test::CommandHarness harness(platform());
  PublicKeyAnswer first = parse_record(harness.call("device_factor_public_key"));
  EXPECT_FALSE(first.hardware);
  EXPECT_EQ(first.kind, "tauri_tpm");
  EXPECT_EQ(first.fingerprint.size(), 32u);
  EXPECT_EQ(first.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(store_.inner.entries.count(kKeyEntry), 1u);
  EXPECT_EQ(store_.inner.entries.at(kFingerprintEntry), first.fingerprint);

  // The stored key is the PKCS#8 form of the key whose JWK was answered (read back by OpenSSL).
  auto der = base64url_decode(store_.inner.entries.at(kKeyEntry));
  ASSERT_TRUE(der);
  auto point = test::pkcs8_public_point(*der);
  ASSERT_EQ(point.size(), 65u);
  std::vector<std::uint8_t> x(point.begin() + 1, point.begin() + 33),
      y(point.begin() + 33, point.end());
  EXPECT_EQ(first.jwk, p256_jwk_json(x, y));

  PublicKeyAnswer second = parse_record(harness.call("device_factor_public_key"));
  EXPECT_EQ(second.jwk, first.jwk);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(store_.inner.entries.size(), 2u);

  // Signatures of that key verify against the JWK and repeat for the same nonce.
  auto a = parse_signature(harness.call("device_factor_sign", sign_args("bm9uY2U")));
  auto b = parse_signature(harness.call("device_factor_sign", sign_args("bm9uY2U")));
  EXPECT_EQ(a, b);
  std::string why;
  EXPECT_TRUE(test::verify_with_jwk(first.jwk, bytes_of("nonce"), a, &why)) << why;
  EXPECT_EQ(tpm_.opens, 4); // the TPM is tried afresh on every call
}

TEST_F(DeviceFactorCommands, AnEmptyNonceIsSignedLikeAnyOther) {
  no_tpm();
  test::CommandHarness harness(platform());
  PublicKeyAnswer key = parse_record(harness.call("device_factor_public_key"));
  auto sig = parse_signature(harness.call("device_factor_sign", sign_args("")));
  std::string why;
  EXPECT_TRUE(test::verify_with_jwk(key.jwk, {}, sig, &why)) << why;
}

TEST_F(DeviceFactorCommands, BadNoncesAreRefusedBeforeAnyKeyIsLoaded) {
  test::CommandHarness harness(platform());
  for (std::string_view nonce : {"AA==", "AA+A", "AA/A", "AAAAA", "AB", "no nonce"}) {
    SCOPED_TRACE(nonce);
    test::Answer answer = harness.call("device_factor_sign", sign_args(nonce));
    ASSERT_FALSE(answer.ok);
    auto text = json::parse_strict(answer.json);
    ASSERT_TRUE(text && text->is_string());
    EXPECT_TRUE(text->get<std::string>().starts_with("bad nonce: ")) << answer.json;
  }
  EXPECT_EQ(tpm_.opens, 0);
  EXPECT_TRUE(store_.inner.entries.empty());
}

TEST_F(DeviceFactorCommands, TheTpmKeyAnswersPaddedCoordinatesAndSignatures) {
  // A TPM may drop leading zero bytes; the page always gets 32-byte values.
  tpm_.public_key.x = std::vector<std::uint8_t>(31, 0x11);
  tpm_.public_key.y = std::vector<std::uint8_t>(32, 0x22);
  tpm_.signature.r = std::vector<std::uint8_t>(30, 0x33);
  tpm_.signature.s = std::vector<std::uint8_t>(33, 0x44);
  tpm_.signature.s[0] = 0; // an extra leading zero is dropped, not refused
  test::CommandHarness harness(platform());

  PublicKeyAnswer key = parse_record(harness.call("device_factor_public_key"));
  EXPECT_TRUE(key.hardware);
  std::vector<std::uint8_t> x(32, 0x11), y(32, 0x22);
  x[0] = 0;
  EXPECT_EQ(key.jwk, p256_jwk_json(x, y));

  auto sig = parse_signature(harness.call("device_factor_sign", sign_args("bm9uY2U")));
  EXPECT_EQ(hex(sig),
            "0000" + std::string(60, '3') + "44" + hex(std::vector<std::uint8_t>(31, 0x44)));
  ASSERT_EQ(tpm_.signed_digests.size(), 1u);
  EXPECT_EQ(hex(tpm_.signed_digests[0]), hex(sha256(bytes_of("nonce"))));
  EXPECT_EQ(tpm_.opened_names,
            (std::vector<std::string>{"LoamsteadDeviceFactorP256", "LoamsteadDeviceFactorP256"}));
  // The TPM key never touches the software entry, and every key is released after its call.
  EXPECT_EQ(store_.inner.entries.count(kKeyEntry), 0u);
  EXPECT_EQ(*tpm_.live_keys, 0);
}

TEST_F(DeviceFactorCommands, TpmValuesThatAreNotP256AreErrors) {
  tpm_.public_key.x = std::vector<std::uint8_t>(33, 0x11); // a non-zero 33rd byte
  tpm_.public_key.y = std::vector<std::uint8_t>(32, 0x22);
  tpm_.signature.r = {};
  tpm_.signature.s = std::vector<std::uint8_t>(32, 0x44);
  test::CommandHarness harness(platform());
  EXPECT_EQ(harness.call("device_factor_public_key").dump(),
            R"(err "export key: the TPM's public key is not a P-256 point")");
  EXPECT_EQ(harness.call("device_factor_sign", sign_args("")).dump(),
            R"(err "sign: the TPM's signature is not a P-256 signature")");
}

TEST_F(DeviceFactorCommands, AnOpenedTpmKeyThatFailsDoesNotFallBack) {
  tpm_.export_error =
      Error{ErrorCode::kUnavailable, "export key: tpm:error(2.0): bad (0x00000101)"};
  tpm_.sign_error = Error{ErrorCode::kUnavailable, "sign: tpm:error(2.0): bad (0x00000101)"};
  test::CommandHarness harness(platform());
  EXPECT_EQ(harness.call("device_factor_public_key").dump(),
            R"j(err "export key: tpm:error(2.0): bad (0x00000101)")j");
  EXPECT_EQ(harness.call("device_factor_sign", sign_args("AA")).dump(),
            R"j(err "sign: tpm:error(2.0): bad (0x00000101)")j");
  EXPECT_TRUE(store_.inner.entries.empty());
  EXPECT_EQ(*tpm_.live_keys, 0);
}

TEST_F(DeviceFactorCommands, ADamagedStoredKeyFailsTheSameWayEveryCallAndStays) {
  no_tpm();
  struct Case {
    std::string_view name;
    std::string stored;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"padded", "AAAA==", "stored key decode: padding"},
      {"standard_alphabet", "ab+/", "stored key decode: character at offset 2"},
      {"not_der", "AAECAwQ", "stored key parse: not a PKCS#8 PrivateKeyInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.inner.entries[kKeyEntry] = c.stored;
    test::CommandHarness harness(platform());
    test::Answer first = harness.call("device_factor_public_key");
    test::Answer second = harness.call("device_factor_sign", sign_args("AA"));
    EXPECT_FALSE(first.ok);
    EXPECT_TRUE(first.json.starts_with("\"" + std::string(c.prefix))) << first.json;
    EXPECT_EQ(second.dump(), first.dump());
    EXPECT_EQ(store_.inner.entries.at(kKeyEntry), c.stored);
    EXPECT_EQ(store_.inner.entries.count(kFingerprintEntry), 0u);
  }
}

// A sign checks the stored key as fully as a public-key call does, and the public key answered
// is the one of the stored scalar, whatever point the stored form carries beside it.
TEST_F(DeviceFactorCommands, AStoredKeyIsCheckedAndAnsweredByItsScalar) {
  no_tpm();
  auto curve = P256Curve::create();
  ASSERT_TRUE(curve);
  std::array<std::uint8_t, 32> d{}, other{};
  d.fill(0x5a);
  other.fill(0x3c);
  auto key = SoftwareDeviceKey::create(*P256Curve::create(), P256Scalar(d));
  auto other_key = SoftwareDeviceKey::create(*P256Curve::create(), P256Scalar(other));
  ASSERT_TRUE(key && other_key);
  auto good = (*key)->pkcs8_der();
  auto own_point = (*key)->public_point();
  auto other_point = (*other_key)->public_point();
  ASSERT_TRUE(good && own_point && other_point);
  const std::vector<std::uint8_t> der(good->bytes().begin(), good->bytes().end());
  auto replaced = [&](std::span<const std::uint8_t> from, std::span<const std::uint8_t> to) {
    std::vector<std::uint8_t> out = der;
    auto at = std::search(out.begin(), out.end(), from.begin(), from.end());
    EXPECT_NE(at, out.end());
    if (at != out.end()) std::copy(to.begin(), to.end(), at);
    return base64url_encode(out);
  };
  std::vector<std::uint8_t> off_curve_y(own_point->y.begin(), own_point->y.end());
  off_curve_y.back() ^= 1;
  const auto order =
      test::unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

  // Damaged: both calls refuse it with the same parse error, and the entry stays.
  for (const std::string& stored : {replaced(own_point->y, off_curve_y), replaced(d, order)}) {
    SCOPED_TRACE(stored);
    store_.inner.entries[kKeyEntry] = stored;
    test::CommandHarness harness(platform());
    test::Answer sign = harness.call("device_factor_sign", sign_args("AA"));
    test::Answer record = harness.call("device_factor_public_key");
    EXPECT_FALSE(sign.ok);
    EXPECT_TRUE(sign.json.starts_with("\"stored key parse: ")) << sign.json;
    EXPECT_EQ(record.dump(), sign.dump());
    EXPECT_EQ(store_.inner.entries.at(kKeyEntry), stored);
  }

  // Another key's point, a valid point of the curve: the answer is the stored scalar's own point,
  // and signatures verify against it.
  auto foreign = p256_pkcs8_encode(P256Scalar(d), *other_point);
  ASSERT_TRUE(foreign);
  store_.inner.entries[kKeyEntry] = base64url_encode(foreign->bytes());
  test::CommandHarness harness(platform());
  PublicKeyAnswer answer = parse_record(harness.call("device_factor_public_key"));
  EXPECT_EQ(answer.jwk, p256_jwk_json(own_point->x, own_point->y));
  auto signature = parse_signature(harness.call("device_factor_sign", sign_args("bm9uY2U")));
  std::string why;
  EXPECT_TRUE(test::verify_with_jwk(answer.jwk, bytes_of("nonce"), signature, &why)) << why;
}

TEST_F(DeviceFactorCommands, CredentialStoreErrorsAreAnsweredUnchanged) {
  no_tpm();
  store_.inner.fail_with =
      Error{ErrorCode::kUnavailable, "credential store: no Secret Service: gone"};
  test::CommandHarness harness(platform());
  EXPECT_EQ(harness.call("device_factor_public_key").dump(),
            R"(err "credential store: no Secret Service: gone")");
  EXPECT_EQ(harness.call("device_factor_sign", sign_args("AA")).dump(),
            R"(err "credential store: no Secret Service: gone")");
}

TEST_F(DeviceFactorCommands, AKeyTheStoreRefusedIsDiscarded) {
  no_tpm();
  store_.put_error = Error{ErrorCode::kIo, "credential store: store: refused"};
  test::CommandHarness harness(platform());
  EXPECT_EQ(harness.call("device_factor_sign", sign_args("AA")).dump(),
            R"(err "credential store: store: refused")");
  EXPECT_TRUE(store_.inner.entries.empty());
  store_.put_error.reset();
  PublicKeyAnswer key = parse_record(harness.call("device_factor_public_key"));
  auto sig = parse_signature(harness.call("device_factor_sign", sign_args("AA")));
  std::string why;
  EXPECT_TRUE(test::verify_with_jwk(key.jwk, std::vector<std::uint8_t>{0}, sig, &why)) << why;
}

TEST_F(DeviceFactorCommands, AFingerprintWrittenBySomeoneElseIsAnsweredAsItStands) {
  store_.inner.entries[kFingerprintEntry] = "not hex at all, \"quoted\" ü";
  test::CommandHarness harness(platform());
  PublicKeyAnswer key = parse_record(harness.call("device_factor_public_key"));
  EXPECT_EQ(key.fingerprint, "not hex at all, \"quoted\" ü");
  EXPECT_TRUE(key.hardware);
}

TEST_F(DeviceFactorCommands, TheFingerprintDoesNotDependOnTheBackend) {
  test::CommandHarness harness(platform());
  PublicKeyAnswer with_tpm = parse_record(harness.call("device_factor_public_key"));
  no_tpm();
  PublicKeyAnswer without = parse_record(harness.call("device_factor_public_key"));
  EXPECT_TRUE(with_tpm.hardware);
  EXPECT_FALSE(without.hardware);
  EXPECT_NE(with_tpm.jwk, without.jwk);
  EXPECT_EQ(with_tpm.fingerprint, without.fingerprint);
}

TEST(LoadDeviceKey, EveryFallbackWritesTheDiagnosticLine) {
  test::FakeHardwareKeyStore tpm;
  tpm.open_error =
      Error{ErrorCode::kUnavailable, "open TPM provider: tcti:IO failure (0x000a000a)"};
  test::MemoryCredentialStore store;
  test::FixedRandom random;
  std::ostringstream diagnostics;
  Services services{&tpm, &store, &random, &diagnostics};
  for (int i = 0; i < 2; ++i) {
    auto key = load_device_key(services);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_FALSE((*key)->is_hardware_backed());
  }
  const std::string line =
      "[device-factor] TPM backend unavailable, using software key: open TPM provider: tcti:IO "
      "failure (0x000a000a)\n";
  EXPECT_EQ(diagnostics.str(), line + line);

  std::ostringstream quiet;
  tpm.open_error.reset();
  auto key = load_device_key(Services{&tpm, &store, &random, &quiet});
  ASSERT_TRUE(key);
  EXPECT_TRUE((*key)->is_hardware_backed());
  EXPECT_EQ(quiet.str(), "");
}

TEST(LoadDeviceKey, AHostWithoutServicesAnswersClearErrors) {
  std::ostringstream diagnostics;
  auto key = load_device_key(Services{nullptr, nullptr, nullptr, &diagnostics});
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "credential store: not available in this host");
  EXPECT_EQ(diagnostics.str(),
            "[device-factor] TPM backend unavailable: open TPM provider: no TPM service in this "
            "host\n");
}

TEST(LoadDeviceKey, TheLineClaimsTheSoftwareKeyOnlyWhenThereIsOne) {
  test::FakeHardwareKeyStore tpm;
  tpm.open_error = Error{ErrorCode::kUnavailable, "open TPM provider: /dev/tpmrm0 does not exist"};
  test::FixedRandom random;
  struct Case {
    std::string_view name;
    std::string stored;
    std::string_view error_start;
  };
  const Case kCases[] = {
      {"damaged stored key", "not base64url!", "stored key decode: "},
      {"stored key of another kind", "AAAA", "stored key parse: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::MemoryCredentialStore store;
    store.entries[kKeyEntry] = c.stored;
    std::ostringstream diagnostics;
    auto key = load_device_key(Services{&tpm, &store, &random, &diagnostics});
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().message.starts_with(c.error_start)) << key.error().message;
    EXPECT_EQ(diagnostics.str(),
              "[device-factor] TPM backend unavailable: open TPM provider: /dev/tpmrm0 does not "
              "exist\n");
  }
}

} // namespace
} // namespace lm::device_factor
