// Inversion modulo the P-256 group order for the signing equation: x^(n-2) (n is prime) in
// Montgomery form on four 64-bit limbs. OpenSSL's general exponentiation spends several times as
// long on this 256-bit case; the exponent is public, so a fixed window over it is constant-time in
// x, and every step below (products, reduction, final subtraction) runs the same instructions for
// every x.
#include <cstring>

#include <openssl/crypto.h>

#include "src/device_factor/p256_internal.h"

namespace lm::device_factor {
namespace {

__extension__ using u128 = unsigned __int128;

// a·b·2^-256 mod n for a, b < n (CIOS Montgomery multiplication). Fully unrolled, the working
// values stay in registers; the memory that keeps values between products belongs to
// order_inverse, which wipes it.
inline OrderLimbs mont_mul(const OrderLimbs& a, const OrderLimbs& b, const OrderField& f) {
  std::uint64_t t[6] = {0, 0, 0, 0, 0, 0};
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      u128 cur = static_cast<u128>(a[i]) * b[j] + t[j] + carry;
      t[j] = static_cast<std::uint64_t>(cur);
      carry = static_cast<std::uint64_t>(cur >> 64);
    }
    u128 top = static_cast<u128>(t[4]) + carry;
    t[4] = static_cast<std::uint64_t>(top);
    t[5] = static_cast<std::uint64_t>(top >> 64);

    const std::uint64_t m = t[0] * f.n0;
    u128 cur = static_cast<u128>(m) * f.n[0] + t[0];
    carry = static_cast<std::uint64_t>(cur >> 64);
#pragma GCC unroll 3
    for (std::size_t j = 1; j < 4; ++j) {
      cur = static_cast<u128>(m) * f.n[j] + t[j] + carry;
      t[j - 1] = static_cast<std::uint64_t>(cur);
      carry = static_cast<std::uint64_t>(cur >> 64);
    }
    top = static_cast<u128>(t[4]) + carry;
    t[3] = static_cast<std::uint64_t>(top);
    t[4] = t[5] + static_cast<std::uint64_t>(top >> 64);
  }
  // t < 2n: subtract n once unless that borrows, choosing by mask rather than by branch.
  OrderLimbs reduced{};
  std::uint64_t borrow = 0;
#pragma GCC unroll 4
  for (std::size_t j = 0; j < 4; ++j) {
    u128 diff = static_cast<u128>(t[j]) - f.n[j] - borrow;
    reduced[j] = static_cast<std::uint64_t>(diff);
    borrow = static_cast<std::uint64_t>(diff >> 64) & 1;
  }
  const auto below_n = static_cast<std::uint64_t>(t[4] < borrow); // t - n < 0
  const std::uint64_t keep = 0 - below_n;
  OrderLimbs out{};
#pragma GCC unroll 4
  for (std::size_t j = 0; j < 4; ++j) out[j] = (t[j] & keep) | (reduced[j] & ~keep);
  return out;
}

OrderLimbs limbs_of(std::span<const std::uint8_t, 32> big_endian) {
  OrderLimbs out{};
  for (std::size_t i = 0; i < 32; ++i) {
    out[3 - i / 8] = (out[3 - i / 8] << 8) | big_endian[i];
  }
  return out;
}

void bytes_of(const OrderLimbs& limbs, std::span<std::uint8_t, 32> big_endian) {
  for (std::size_t i = 0; i < 32; ++i) {
    big_endian[i] = static_cast<std::uint8_t>(limbs[3 - i / 8] >> (8 * (7 - i % 8)));
  }
}

} // namespace

OrderField OrderField::of(std::span<const std::uint8_t, 32> order, const OrderLimbs& rr) {
  OrderField f;
  f.n = limbs_of(order);
  // n^-1 mod 2^64 by Newton's iteration (each step doubles the correct low bits; n is odd).
  std::uint64_t inverse = 1;
  for (int i = 0; i < 6; ++i) inverse *= 2 - f.n[0] * inverse;
  f.n0 = 0 - inverse;
  f.rr = rr;
  f.n_minus_2 = f.n;
  f.n_minus_2[0] -= 2; // the low limb of an odd prime this large is above 2
  return f;
}

void order_inverse(const OrderField& f, std::span<const std::uint8_t, 32> x,
                   std::span<std::uint8_t, 32> out) {
  OrderLimbs plain = limbs_of(x);
  // table[i] = x^i in Montgomery form, i < 16.
  std::array<OrderLimbs, 16> table{};
  table[1] = mont_mul(plain, f.rr, f);
  table[0] = mont_mul(OrderLimbs{1, 0, 0, 0}, f.rr, f);
  for (std::size_t i = 2; i < 16; ++i) table[i] = mont_mul(table[i - 1], table[1], f);
  OrderLimbs acc = table[0];
  for (std::size_t limb = 4; limb-- > 0;) {
    for (int shift = 60; shift >= 0; shift -= 4) {
      for (int s = 0; s < 4; ++s) acc = mont_mul(acc, acc, f);
      // The window's digit comes from the public exponent, so indexing by it leaks nothing of x.
      acc = mont_mul(acc, table[(f.n_minus_2[limb] >> shift) & 0xf], f);
    }
  }
  OrderLimbs result = mont_mul(acc, OrderLimbs{1, 0, 0, 0}, f);
  bytes_of(result, out);
  OPENSSL_cleanse(plain.data(), sizeof plain);
  OPENSSL_cleanse(table.data(), sizeof table);
  OPENSSL_cleanse(acc.data(), sizeof acc);
  OPENSSL_cleanse(result.data(), sizeof result);
}

} // namespace lm::device_factor
