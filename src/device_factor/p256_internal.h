// What the P-256 sources share: OpenSSL handles, the big-number frame, the curve's state.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "src/device_factor/p256.h"

namespace lm::device_factor {

inline std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown OpenSSL error";
}

inline tl::unexpected<Error> crypto_failure(std::string_view step) {
  return fail(ErrorCode::kCrypto, step, ": ", openssl_reason());
}

template <auto Free> struct Deleter {
  template <class T> void operator()(T* p) const { Free(p); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_clear_free>>;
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
inline bool in_range(std::span<const std::uint8_t, 32> v, const std::array<std::uint8_t, 32>& n) {
  unsigned borrow = 0;
  unsigned any = 0;
  for (std::size_t i = 32; i-- > 0;) {
    unsigned diff = static_cast<unsigned>(v[i]) - n[i] - borrow;
    borrow = (diff >> 8) & 1U;
    any |= v[i];
  }
  return (borrow & static_cast<unsigned>(any != 0)) != 0;
}

// Arithmetic modulo the group order n: four 64-bit limbs, least significant first.
using OrderLimbs = std::array<std::uint64_t, 4>;
struct OrderField {
  OrderLimbs n{};
  std::uint64_t n0 = 0; // -n^-1 mod 2^64
  OrderLimbs rr{};      // 2^512 mod n
  OrderLimbs n_minus_2{};
  // From the order (32 bytes big-endian) and 2^512 mod n.
  static OrderField of(std::span<const std::uint8_t, 32> order, const OrderLimbs& rr);
};

// out = x^-1 mod n for 1 <= x < n, both 32 bytes big-endian. Constant-time in x; its copies are
// wiped.
void order_inverse(const OrderField& field, std::span<const std::uint8_t, 32> x,
                   std::span<std::uint8_t, 32> out);

// Built once per process and never changed or freed afterwards: every OpenSSL call made with it
// only reads it (as when one EVP_PKEY signs on several threads), so any thread may use it.
struct P256Curve::Impl {
  EC_GROUP* group = nullptr;
  BN_MONT_CTX* order_mont = nullptr;
  std::array<std::uint8_t, 32> order_bytes{};
  OrderField order_field;
  // HMAC, fetched from the provider once; each signature makes its own context from it.
  EVP_MAC* hmac = nullptr;

  [[nodiscard]] static Result<std::unique_ptr<Impl>> build();
  ~Impl() {
    EVP_MAC_free(hmac);
    BN_MONT_CTX_free(order_mont);
    EC_GROUP_free(group);
  }
};

} // namespace lm::device_factor
