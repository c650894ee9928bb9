#include "src/device_factor/p256.h"

#include <atomic>
#include <cstring>
#include <mutex>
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

#include "src/device_factor/p256_internal.h"

namespace lm::device_factor {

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
P256Scalar::~P256Scalar() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

P256Curve::P256Curve(P256Curve&&) noexcept = default;
P256Curve& P256Curve::operator=(P256Curve&&) noexcept = default;

Result<std::unique_ptr<P256Curve::Impl>> P256Curve::Impl::build() {
  auto impl = std::make_unique<Impl>();
  BnCtxPtr ctx(BN_CTX_new());
  impl->group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  impl->order_mont = BN_MONT_CTX_new();
  impl->hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  BnPtr rr(BN_new());
  if (!ctx || impl->group == nullptr || impl->order_mont == nullptr || impl->hmac == nullptr ||
      !rr) {
    return crypto_failure("P-256");
  }
  const BIGNUM* order = EC_GROUP_get0_order(impl->group);
  // The group made the Montgomery form of its order already; copying it skips a second modular
  // inversion. (BN_MONT_CTX_copy only reads its source; OpenSSL 3.0 declares it non-const.)
  const BN_MONT_CTX* group_mont = EC_GROUP_get_mont_data(impl->group);
  bool mont_ok =
      group_mont != nullptr
          ? BN_MONT_CTX_copy(impl->order_mont, const_cast<BN_MONT_CTX*>(group_mont)) != nullptr
          : BN_MONT_CTX_set(impl->order_mont, order, ctx.get()) == 1;
  std::array<std::uint8_t, 32> rr_bytes{};
  if (!mont_ok ||
      BN_bn2binpad(order, impl->order_bytes.data(), static_cast<int>(impl->order_bytes.size())) !=
          32 ||
      BN_set_bit(rr.get(), 512) != 1 || BN_nnmod(rr.get(), rr.get(), order, ctx.get()) != 1 ||
      BN_bn2binpad(rr.get(), rr_bytes.data(), 32) != 32) {
    return crypto_failure("P-256");
  }
  OrderLimbs rr_limbs{};
  for (std::size_t i = 0; i < 32; ++i)
    rr_limbs[3 - i / 8] = (rr_limbs[3 - i / 8] << 8) | rr_bytes[i];
  impl->order_field = OrderField::of(impl->order_bytes, rr_limbs);
  return impl;
}

Result<P256Curve> P256Curve::create() {
  // Building the group is most of a software-key command's cost besides the signature itself, so
  // it is done once. The state stays until the process ends: freeing it at exit could run after
  // OpenSSL's own clean-up.
  static std::atomic<const Impl*> shared{nullptr};
  static std::mutex building;
  if (const Impl* impl = shared.load(std::memory_order_acquire)) return P256Curve(impl);
  std::lock_guard hold(building);
  if (const Impl* impl = shared.load(std::memory_order_acquire)) return P256Curve(impl);
  LM_TRY_ASSIGN(std::unique_ptr<Impl> built, Impl::build());
  const Impl* impl = built.release();
  shared.store(impl, std::memory_order_release);
  return P256Curve(impl);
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

} // namespace lm::device_factor
