// The PKCS#8 form of a P-256 private key: writing ours, reading ours and other tools' keys.
#include <cstring>
#include <optional>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include "src/device_factor/p256.h"
#include "src/device_factor/p256_internal.h"

namespace lm::device_factor {

Result<Secret> p256_pkcs8_encode(const P256Scalar& d, const P256Point& public_point) {
  ERR_clear_error();
  std::array<std::uint8_t, 65> encoded_point{};
  encoded_point[0] = 0x04; // uncompressed
  std::memcpy(encoded_point.data() + 1, public_point.x.data(), 32);
  std::memcpy(encoded_point.data() + 33, public_point.y.data(), 32);
  // OSSL_PARAM integers are native-endian; this copy of the scalar is wiped below.
  std::array<std::uint8_t, 32> scalar_native{};
  for (std::size_t i = 0; i < 32; ++i) scalar_native[i] = d.bytes()[31 - i];
  char group_name[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar_native.data(), scalar_native.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded_point.data(),
                                        encoded_point.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw_key = nullptr;
  bool built = pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
               EVP_PKEY_fromdata(pctx.get(), &raw_key, EVP_PKEY_KEYPAIR, params) == 1;
  OPENSSL_cleanse(scalar_native.data(), scalar_native.size());
  PkeyPtr key(raw_key);
  if (!built) return crypto_failure("key import");
  P8Ptr info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return crypto_failure("PKCS#8");
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return crypto_failure("DER");
  Secret der;
  der.mutable_value().resize(static_cast<std::size_t>(length));
  auto* out = reinterpret_cast<unsigned char*>(der.mutable_value().data());
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != length) return crypto_failure("DER");
  return der;
}

namespace {

// A cursor over DER with short-form lengths only; anything else makes the reader give up.
class ShortDer {
public:
  explicit ShortDer(std::span<const std::uint8_t> in) : in_(in) {}
  // The contents of the next element if it has `tag` and a short-form length.
  std::optional<std::span<const std::uint8_t>> take(std::uint8_t tag) {
    if (in_.size() < 2 || in_[0] != tag || in_[1] >= 0x80 || in_.size() - 2 < in_[1]) {
      return std::nullopt;
    }
    auto contents = in_.subspan(2, in_[1]);
    in_ = in_.subspan(2 + contents.size());
    return contents;
  }
  bool next_is(std::uint8_t tag) const { return !in_.empty() && in_[0] == tag; }
  bool done() const { return in_.empty(); }

private:
  std::span<const std::uint8_t> in_;
};

bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The scalar of the ECPrivateKey (RFC 5915) inside a P-256 PrivateKeyInfo, read directly when it
// has the form this program and OpenSSL write: version 1, a 32-byte private key, the named curve
// prime256v1 if the optional parameters are there, an optional public key whose BIT STRING has no
// unused bits, nothing after it. For those the answer is what OpenSSL's EC decoder gives: that
// decoder reads the same fields and refuses a key only when the public point does not read as a
// point of the curve, which `reads_point` checks with the same call. Any other form gives none,
// and the caller takes the general decoder.
std::optional<P256Scalar> read_plain_ec_private_key(const P256Curve& curve,
                                                    const PKCS8_PRIV_KEY_INFO& info) {
  static constexpr std::uint8_t kVersion1[] = {0x01};
  static constexpr std::uint8_t kPrime256v1[] = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                                 0xce, 0x3d, 0x03, 0x01, 0x07};
  const unsigned char* inner = nullptr;
  int inner_length = 0;
  const X509_ALGOR* algorithm = nullptr;
  if (PKCS8_pkey_get0(nullptr, &inner, &inner_length, &algorithm, &info) != 1 ||
      inner_length <= 0) {
    return std::nullopt;
  }
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(nullptr, &parameter_type, &parameter, algorithm);
  if (parameter_type != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)) != NID_X9_62_prime256v1) {
    return std::nullopt;
  }
  ShortDer outer({inner, static_cast<std::size_t>(inner_length)});
  auto body = outer.take(0x30);
  if (!body || !outer.done()) return std::nullopt;
  ShortDer fields(*body);
  auto version = fields.take(0x02);
  auto private_key = fields.take(0x04);
  if (!version || !equal_bytes(*version, kVersion1) || !private_key ||
      private_key->size() != kP256ScalarBytes) {
    return std::nullopt;
  }
  if (fields.next_is(0xa0)) {
    auto parameters = fields.take(0xa0);
    if (!parameters || !equal_bytes(*parameters, kPrime256v1)) return std::nullopt;
  }
  if (fields.next_is(0xa1)) {
    auto wrapped = fields.take(0xa1);
    if (!wrapped) return std::nullopt;
    ShortDer public_key(*wrapped);
    auto bits = public_key.take(0x03);
    if (!bits || !public_key.done() || bits->empty() || (*bits)[0] != 0 ||
        !curve.reads_point(bits->subspan(1))) {
      return std::nullopt;
    }
  }
  if (!fields.done()) return std::nullopt;
  P256Scalar d(private_key->first<kP256ScalarBytes>());
  if (!curve.is_valid_scalar(d)) return std::nullopt;
  return d;
}

} // namespace

Result<P256Scalar> p256_pkcs8_decode(const P256Curve& curve, std::span<const std::uint8_t> der) {
  ERR_clear_error();
  const unsigned char* cursor = der.data();
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info)
    return fail(ErrorCode::kCrypto, "not a PKCS#8 PrivateKeyInfo (", openssl_reason(), ")");
  if (cursor != der.data() + der.size()) {
    return fail(ErrorCode::kCrypto, "bytes after the PrivateKeyInfo");
  }
  const ASN1_OBJECT* algorithm = nullptr;
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1 ||
      OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) {
    return fail(ErrorCode::kCrypto, "not an EC key");
  }
  // The usual form is read directly; OpenSSL's decoder machinery costs a hundred times more.
  if (auto d = read_plain_ec_private_key(curve, *info)) return std::move(*d);
  // A decoder restricted to EC PrivateKeyInfo: EVP_PKCS82PKEY would try every decoder OpenSSL
  // has, several times slower.
  EVP_PKEY* raw_key = nullptr;
  DecoderCtxPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&raw_key, "DER", "PrivateKeyInfo", "EC",
                                                      EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* input = der.data();
  std::size_t input_left = der.size();
  bool decoded = decoder && OSSL_DECODER_from_data(decoder.get(), &input, &input_left) == 1;
  PkeyPtr key(raw_key);
  if (!decoded || !key)
    return fail(ErrorCode::kCrypto, "unreadable EC private key (", openssl_reason(), ")");
  char group[64] = {};
  std::size_t group_length = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &group_length) != 1 ||
      std::string_view(group, group_length) != "prime256v1") {
    ERR_clear_error();
    return fail(ErrorCode::kCrypto, "not a P-256 key");
  }
  BIGNUM* raw_scalar = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar) != 1) {
    ERR_clear_error();
    return fail(ErrorCode::kCrypto, "no private scalar");
  }
  BnPtr scalar(raw_scalar);
  P256Scalar d;
  if (BN_num_bytes(scalar.get()) > 32 ||
      BN_bn2binpad(scalar.get(), d.mutable_bytes().data(), 32) != 32 || !curve.is_valid_scalar(d)) {
    return fail(ErrorCode::kCrypto, "private scalar out of range");
  }
  return d;
}

} // namespace lm::device_factor
