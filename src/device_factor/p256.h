// Software ECDSA over P-256 on OpenSSL's group and big-number arithmetic: public points,
// deterministic signing (RFC 6979 with HMAC-SHA-256) and the PKCS#8 form of a private key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>

#include "base/result.h"
#include "base/secret.h"
#include "base/sha256.h"

namespace lm::device_factor {

inline constexpr std::size_t kP256ScalarBytes = 32;
inline constexpr std::size_t kP256CoordinateBytes = 32;
inline constexpr std::size_t kP256SignatureBytes = 64;
inline constexpr std::size_t kSha256Bytes = 32;

using lm::Sha256Digest;
static_assert(std::tuple_size_v<Sha256Digest> == kSha256Bytes);
// r then s, each 32 bytes big-endian.
using P256Signature = std::array<std::uint8_t, kP256SignatureBytes>;

// A private scalar, 32 bytes big-endian. Wiped when it goes; moving wipes the source.
class P256Scalar {
public:
  P256Scalar() = default;
  explicit P256Scalar(std::span<const std::uint8_t, kP256ScalarBytes> bytes);
  P256Scalar(P256Scalar&& other) noexcept;
  P256Scalar& operator=(P256Scalar&& other) noexcept;
  P256Scalar(const P256Scalar&) = delete;
  P256Scalar& operator=(const P256Scalar&) = delete;
  ~P256Scalar();

  std::span<const std::uint8_t, kP256ScalarBytes> bytes() const { return bytes_; }
  std::span<std::uint8_t, kP256ScalarBytes> mutable_bytes() { return bytes_; }

private:
  std::array<std::uint8_t, kP256ScalarBytes> bytes_{};
};

// Affine coordinates, 32 bytes big-endian each.
struct P256Point {
  std::array<std::uint8_t, kP256CoordinateBytes> x{};
  std::array<std::uint8_t, kP256CoordinateBytes> y{};
};

// The curve with what signing needs precomputed. Move-only. Thread rule: any thread; all curves
// share one read-only state, built by the first create() of the process.
class P256Curve {
public:
  // kCrypto when OpenSSL cannot build the group (the next call tries again).
  [[nodiscard]] static Result<P256Curve> create();
  P256Curve(P256Curve&& other) noexcept;
  P256Curve& operator=(P256Curve&& other) noexcept;
  ~P256Curve() = default;

  // Whether 1 <= d < n.
  bool is_valid_scalar(const P256Scalar& d) const;
  // Whether `encoded` is a point encoding of SEC 1 section 2.3.3 (compressed, uncompressed or
  // hybrid, or the single zero byte of the point at infinity) that OpenSSL reads as a point of
  // this curve.
  bool reads_point(std::span<const std::uint8_t> encoded) const;
  // d·G. The scalar must be valid.
  [[nodiscard]] Result<P256Point> public_point(const P256Scalar& d) const;
  // ECDSA over `digest` with the per-signature secret of RFC 6979 section 3.2 (HMAC-SHA-256).
  // The same key and digest always give the same signature. The private values pass through
  // constant-time code paths (ladder scalar multiplication, Fermat inversion, Montgomery products)
  // and every intermediate copy is wiped.
  [[nodiscard]] Result<P256Signature> sign_digest(const P256Scalar& d,
                                                  const Sha256Digest& digest) const;

private:
  struct Impl;
  explicit P256Curve(const Impl* impl) : impl_(impl) {}
  const Impl* impl_; // the process's, never freed
};

// A fresh private scalar from `fill` (32 bytes at a time, redrawn until it is in range). Errors:
// the fill's own, or kCrypto when 64 draws in a row were out of range (a broken source).
template <class Fill>
[[nodiscard]] Result<P256Scalar> p256_draw_scalar(const P256Curve& curve, Fill&& fill) {
  P256Scalar d;
  for (int attempt = 0; attempt < 64; ++attempt) {
    LM_TRY(fill(d.mutable_bytes()));
    if (curve.is_valid_scalar(d)) return d;
  }
  return fail(ErrorCode::kCrypto, "the random source gives no valid P-256 scalar");
}

// The PKCS#8 PrivateKeyInfo DER of the key (id-ecPublicKey, named curve prime256v1, an RFC 5915
// ECPrivateKey carrying the uncompressed public point). Errors carry OpenSSL's reason.
[[nodiscard]] Result<Secret> p256_pkcs8_encode(const P256Scalar& d, const P256Point& public_point);

// The private scalar of a PKCS#8 PrivateKeyInfo DER holding a P-256 key. The whole input must be
// the one structure. Errors (kCrypto) say what is wrong: not PKCS#8, not EC, another curve, a
// scalar out of range.
[[nodiscard]] Result<P256Scalar> p256_pkcs8_decode(const P256Curve& curve,
                                                   std::span<const std::uint8_t> der);

} // namespace lm::device_factor
