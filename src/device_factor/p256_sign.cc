// ECDSA P-256 with RFC 6979 deterministic nonces, built on OpenSSL's big numbers and points:
// OpenSSL 3.0 (Debian 12) has no deterministic ECDSA of its own.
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
namespace {

// HMAC-SHA-256 under a changing key, as the nonce generator needs it.
class Hmac {
public:
  // `mac` is the curve's fetched HMAC; the context is this signature's own.
  [[nodiscard]] static Result<Hmac> create(EVP_MAC* mac) {
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) return crypto_failure("HMAC");
    return Hmac(std::move(ctx));
  }

  // out = HMAC(key, parts...)
  template <class... Parts>
  [[nodiscard]] Result<void> compute(std::span<const std::uint8_t, 32> key,
                                     std::span<std::uint8_t, 32> out, const Parts&... parts) {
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
  explicit Hmac(MacCtxPtr ctx) : ctx_(std::move(ctx)) {}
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
  [[nodiscard]] Result<void> next(std::span<std::uint8_t, 32> candidate) {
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
  [[nodiscard]] Result<void> start() {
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

} // namespace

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

  LM_TRY_ASSIGN(Hmac hmac, Hmac::create(impl_->hmac));
  NonceGenerator nonces(hmac, d.bytes(), h1);
  P256Scalar candidate;
  P256Scalar k_inv_bytes; // wiped as it goes, like the candidate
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
    // s = k^-1 (e + r d) mod n. The inverse is k^(n-2) (n is prime), constant-time in k.
    order_inverse(impl_->order_field, candidate.bytes(), k_inv_bytes.mutable_bytes());
    if (BN_bin2bn(k_inv_bytes.bytes().data(), 32, k_inv) == nullptr ||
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

} // namespace lm::device_factor
