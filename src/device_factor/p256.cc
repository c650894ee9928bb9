#include "src/device_factor/p256.h"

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

#include <cstring>
#include <optional>
#include <string>

namespace lm::device_factor {
namespace {

std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown OpenSSL error";
}

tl::unexpected<Error> crypto_failure(std::string_view step) {
  return fail(ErrorCode::kCrypto, step, ": ", openssl_reason());
}

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_clear_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;

// BN_CTX frames opened and closed together.
class BnFrame {
 public:
  explicit BnFrame(BN_CTX* ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
  BnFrame(const BnFrame&) = delete;
  BnFrame& operator=(const BnFrame&) = delete;
  ~BnFrame() { BN_CTX_end(ctx_); }
  // A value for secret data: constant-time flag set (and wiped with the secure context).
  BIGNUM* secret() {
    BIGNUM* bn = BN_CTX_get(ctx_);
    if (bn != nullptr) BN_set_flags(bn, BN_FLG_CONSTTIME);
    return bn;
  }
  BIGNUM* value() { return BN_CTX_get(ctx_); }

 private:
  BN_CTX* ctx_;
};

// Constant time: 1 <= v < n for 32-byte big-endian numbers.
bool in_range(std::span<const std::uint8_t, 32> v, const std::array<std::uint8_t, 32>& n) {
  unsigned borrow = 0;
  unsigned any = 0;
  for (std::size_t i = 32; i-- > 0;) {
    unsigned diff = static_cast<unsigned>(v[i]) - n[i] - borrow;
    borrow = (diff >> 8) & 1u;
    any |= v[i];
  }
  return (borrow & static_cast<unsigned>(any != 0)) != 0;
}

// HMAC-SHA-256 under a changing key, as the nonce generator needs it.
class Hmac {
 public:
  static Result<Hmac> create() {
    MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return crypto_failure("HMAC");
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return crypto_failure("HMAC");
    return Hmac(std::move(mac), std::move(ctx));
  }

  // out = HMAC(key, parts...)
  template <class... Parts>
  Result<void> compute(std::span<const std::uint8_t, 32> key, std::span<std::uint8_t, 32> out,
                       const Parts&... parts) {
    // The digest is set once; later inits change only the key (setting it again would fetch
    // SHA-256 anew each time).
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_.get(), key.data(), key.size(), digest_set_ ? nullptr : params) != 1) {
      return crypto_failure("HMAC");
    }
    digest_set_ = true;
    bool ok = ((EVP_MAC_update(ctx_.get(), parts.data(), parts.size()) == 1) && ...);
    std::size_t written = 0;
    if (!ok || EVP_MAC_final(ctx_.get(), out.data(), &written, out.size()) != 1 ||
        written != out.size()) {
      return crypto_failure("HMAC");
    }
    return {};
  }

 private:
  Hmac(MacPtr mac, MacCtxPtr ctx) : mac_(std::move(mac)), ctx_(std::move(ctx)) {}
  MacPtr mac_;
  MacCtxPtr ctx_;
  bool digest_set_ = false;
};

// RFC 6979 section 3.2 for qlen = hlen = 256 (P-256 with SHA-256): bits2int is the identity on
// 32-byte strings, so candidates are V itself. K and V are wiped when the generator goes.
class NonceGenerator {
 public:
  NonceGenerator(Hmac& hmac, std::span<const std::uint8_t, 32> x,
                 std::span<const std::uint8_t, 32> h1)
      : hmac_(hmac), x_(x), h1_(h1) {}
  NonceGenerator(const NonceGenerator&) = delete;
  NonceGenerator& operator=(const NonceGenerator&) = delete;
  ~NonceGenerator() {
    OPENSSL_cleanse(k_.data(), k_.size());
    OPENSSL_cleanse(v_.data(), v_.size());
  }

  // The next candidate (steps h.1 to h.3; after the first, the "K = HMAC_K(V || 0x00)" update).
  Result<void> next(std::span<std::uint8_t, 32> candidate) {
    if (!started_) {
      LM_TRY(start());
    } else {
      LM_TRY(hmac_.compute(k_, k_, std::span<const std::uint8_t>(v_),
                           std::span<const std::uint8_t>(kZero)));
      LM_TRY(hmac_.compute(k_, v_, std::span<const std::uint8_t>(v_)));
    }
    LM_TRY(hmac_.compute(k_, v_, std::span<const std::uint8_t>(v_)));
    std::memcpy(candidate.data(), v_.data(), v_.size());
    return {};
  }

 private:
  static constexpr std::array<std::uint8_t, 1> kZero = {0x00};
  static constexpr std::array<std::uint8_t, 1> kOne = {0x01};

  // Steps b to g.
  Result<void> start() {
    started_ = true;
    v_.fill(0x01);
    k_.fill(0x00);
    for (const auto& separator : {kZero, kOne}) {
      LM_TRY(hmac_.compute(k_, k_, std::span<const std::uint8_t>(v_),
                           std::span<const std::uint8_t>(separator),
                           std::span<const std::uint8_t>(x_), std::span<const std::uint8_t>(h1_)));
      LM_TRY(hmac_.compute(k_, v_, std::span<const std::uint8_t>(v_)));
    }
    return {};
  }

  Hmac& hmac_;
  std::span<const std::uint8_t, 32> x_;
  std::span<const std::uint8_t, 32> h1_;
  std::array<std::uint8_t, 32> k_{};
  std::array<std::uint8_t, 32> v_{};
  bool started_ = false;
};

}  // namespace

P256Scalar::P256Scalar(std::span<const std::uint8_t, kP256ScalarBytes> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), bytes_.size());
}
P256Scalar::P256Scalar(P256Scalar&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}
P256Scalar& P256Scalar::operator=(P256Scalar&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}
P256Scalar::~P256Scalar() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

struct P256Curve::Impl {
  EC_GROUP* group = nullptr;
  BN_MONT_CTX* order_mont = nullptr;
  BIGNUM* order_minus_2 = nullptr;
  std::array<std::uint8_t, 32> order_bytes{};
  ~Impl() {
    BN_free(order_minus_2);
    BN_MONT_CTX_free(order_mont);
    EC_GROUP_free(group);
  }
};

P256Curve::P256Curve(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
P256Curve::P256Curve(P256Curve&&) noexcept = default;
P256Curve& P256Curve::operator=(P256Curve&&) noexcept = default;
P256Curve::~P256Curve() = default;

Result<P256Curve> P256Curve::create() {
  auto impl = std::make_unique<Impl>();
  BnCtxPtr ctx(BN_CTX_new());
  impl->group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  impl->order_mont = BN_MONT_CTX_new();
  impl->order_minus_2 = BN_new();
  if (!ctx || impl->group == nullptr || impl->order_mont == nullptr ||
      impl->order_minus_2 == nullptr) {
    return crypto_failure("P-256");
  }
  const BIGNUM* order = EC_GROUP_get0_order(impl->group);
  // The group made the Montgomery form of its order already; copying it skips a second modular
  // inversion, the larger part of building the curve. (BN_MONT_CTX_copy only reads its source;
  // OpenSSL 3.0 declares it non-const.)
  const BN_MONT_CTX* group_mont = EC_GROUP_get_mont_data(impl->group);
  bool mont_ok = group_mont != nullptr
                     ? BN_MONT_CTX_copy(impl->order_mont, const_cast<BN_MONT_CTX*>(group_mont)) != nullptr
                     : BN_MONT_CTX_set(impl->order_mont, order, ctx.get()) == 1;
  if (!mont_ok ||
      BN_copy(impl->order_minus_2, order) == nullptr || BN_sub_word(impl->order_minus_2, 2) != 1 ||
      BN_bn2binpad(order, impl->order_bytes.data(), static_cast<int>(impl->order_bytes.size())) !=
          32) {
    return crypto_failure("P-256");
  }
  return P256Curve(std::move(impl));
}

bool P256Curve::is_valid_scalar(const P256Scalar& d) const {
  return in_range(d.bytes(), impl_->order_bytes);
}

bool P256Curve::reads_point(std::span<const std::uint8_t> encoded) const {
  EcPointPtr point(EC_POINT_new(impl_->group));
  bool ok = point && EC_POINT_oct2point(impl_->group, point.get(), encoded.data(), encoded.size(),
                                        nullptr) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

Result<P256Point> P256Curve::public_point(const P256Scalar& d) const {
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!ctx) return crypto_failure("public point");
  BnFrame frame(ctx.get());
  BIGNUM* scalar = frame.secret();
  BIGNUM* x = frame.value();
  BIGNUM* y = frame.value();
  EcPointPtr point(EC_POINT_new(impl_->group));
  if (y == nullptr || !point || BN_bin2bn(d.bytes().data(), 32, scalar) == nullptr ||
      EC_POINT_mul(impl_->group, point.get(), scalar, nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(impl_->group, point.get(), x, y, ctx.get()) != 1) {
    return crypto_failure("public point");
  }
  P256Point out;
  if (BN_bn2binpad(x, out.x.data(), 32) != 32 || BN_bn2binpad(y, out.y.data(), 32) != 32) {
    return crypto_failure("public point");
  }
  return out;
}

Result<P256Signature> P256Curve::sign_digest(const P256Scalar& d,
                                             const Sha256Digest& digest) const {
  const EC_GROUP* group = impl_->group;
  const BIGNUM* n = EC_GROUP_get0_order(group);
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!ctx) return crypto_failure("sign");
  BnFrame frame(ctx.get());
  BIGNUM* priv = frame.secret();
  BIGNUM* k = frame.secret();
  BIGNUM* k_inv = frame.secret();
  BIGNUM* k_inv_mont = frame.secret();
  BIGNUM* rd = frame.secret();
  BIGNUM* s = frame.secret();
  BIGNUM* e = frame.value();
  BIGNUM* x = frame.value();
  BIGNUM* r = frame.value();
  BIGNUM* r_mont = frame.value();
  EcPointPtr point(EC_POINT_new(group));
  if (r_mont == nullptr || !point || BN_bin2bn(d.bytes().data(), 32, priv) == nullptr ||
      BN_bin2bn(digest.data(), 32, e) == nullptr) {
    return crypto_failure("sign");
  }
  // bits2octets(h1): the digest reduced mod n once (it is below 2^256 < 2n). The same reduced
  // value is the e of the signing equation.
  if (BN_cmp(e, n) >= 0 && BN_sub(e, e, n) != 1) return crypto_failure("sign");
  std::array<std::uint8_t, 32> h1{};
  if (BN_bn2binpad(e, h1.data(), 32) != 32) return crypto_failure("sign");

  LM_TRY_ASSIGN(Hmac hmac, Hmac::create());
  NonceGenerator nonces(hmac, d.bytes(), h1);
  P256Scalar candidate;
  // A candidate out of range, or one giving r = 0 or s = 0, happens with probability ~2^-32;
  // the bound only keeps a broken library from spinning forever.
  for (int attempt = 0; attempt < 16; ++attempt) {
    LM_TRY(nonces.next(candidate.mutable_bytes()));
    if (!is_valid_scalar(candidate)) continue;
    if (BN_bin2bn(candidate.bytes().data(), 32, k) == nullptr ||
        EC_POINT_mul(group, point.get(), k, nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, point.get(), x, nullptr, ctx.get()) != 1 ||
        BN_nnmod(r, x, n, ctx.get()) != 1) {
      return crypto_failure("sign");
    }
    if (BN_is_zero(r)) continue;
    // s = k^-1 (e + r d) mod n. The inverse is k^(n-2) (n is prime) by constant-time
    // exponentiation.
    if (BN_mod_exp_mont_consttime(k_inv, k, impl_->order_minus_2, n, ctx.get(),
                                  impl_->order_mont) != 1 ||
        BN_to_montgomery(r_mont, r, impl_->order_mont, ctx.get()) != 1 ||
        BN_mod_mul_montgomery(rd, priv, r_mont, impl_->order_mont, ctx.get()) != 1 ||
        BN_mod_add_quick(s, rd, e, n) != 1 ||
        BN_to_montgomery(k_inv_mont, k_inv, impl_->order_mont, ctx.get()) != 1 ||
        BN_mod_mul_montgomery(s, s, k_inv_mont, impl_->order_mont, ctx.get()) != 1) {
      return crypto_failure("sign");
    }
    if (BN_is_zero(s)) continue;
    P256Signature out{};
    if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
      return crypto_failure("sign");
    }
    return out;
  }
  return fail(ErrorCode::kCrypto, "sign: no usable nonce");
}

Result<Secret> p256_pkcs8_encode(const P256Scalar& d, const P256Point& public_point) {
  ERR_clear_error();
  std::array<std::uint8_t, 65> encoded_point{};
  encoded_point[0] = 0x04;  // uncompressed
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

}  // namespace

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

}  // namespace lm::device_factor
