// Arithmetic in Z_q[X]/(X^256 + 1), q = 3329, with Montgomery (R = 2^16) and Barrett reductions
// on signed 16-bit coefficients; the NTT is the seven-layer transform of FIPS 203 whose twiddle
// factors are held premultiplied by R.
#include "loamstead-rdp-crypto/pq/ml_kem_768.h"

#include <array>
#include <cstring>

#include <sodium.h>

#include "loamstead-rdp-crypto/pq/hash.h"
#include "loamstead-rdp-crypto/pq/internal/bit_pack.h"
#include "loamstead-rdp-crypto/pq/keccak.h"

namespace lm::rdp_crypto::pq {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::int16_t kQ = 3329;
constexpr std::int16_t kQInv = -3327; // q^-1 mod 2^16
constexpr std::size_t kPolyBytes = 384;

using Poly = std::array<std::int16_t, kN>;
using PolyVec = std::array<Poly, kK>;

constexpr std::int16_t montgomery_reduce(std::int32_t a) {
  auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
constexpr std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

// zeta^BitRev7(i) * R mod q, centred, for zeta = 17.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int rev = 0;
    for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
    std::int64_t p = 1;
    for (int e = 0; e < rev; ++e) p = p * 17 % kQ;
    std::int64_t m = p * 65536 % kQ;
    if (m > kQ / 2) m -= kQ;
    z[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(m);
  }
  return z;
}
constexpr std::array<std::int16_t, 128> kZetas = make_zetas();

void ntt(Poly& r) {
  std::size_t k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        std::int16_t t = fqmul(zeta, r[static_cast<std::size_t>(j + len)]);
        r[static_cast<std::size_t>(j + len)] =
            static_cast<std::int16_t>(r[static_cast<std::size_t>(j)] - t);
        r[static_cast<std::size_t>(j)] =
            static_cast<std::int16_t>(r[static_cast<std::size_t>(j)] + t);
      }
    }
  }
  for (auto& c : r) c = barrett_reduce(c);
}

// Products of degree-one polynomials modulo X^2 - zeta (result scaled by R^-1).
void basemul_acc(Poly& r, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < 64; ++i) {
    std::int16_t zeta = kZetas[64 + i];
    for (int half = 0; half < 2; ++half) {
      std::size_t o = 4 * i + 2 * static_cast<std::size_t>(half);
      std::int16_t z = half == 0 ? zeta : static_cast<std::int16_t>(-zeta);
      std::int16_t r0 =
          static_cast<std::int16_t>(fqmul(fqmul(a[o + 1], b[o + 1]), z) + fqmul(a[o], b[o]));
      std::int16_t r1 = static_cast<std::int16_t>(fqmul(a[o], b[o + 1]) + fqmul(a[o + 1], b[o]));
      r[o] = static_cast<std::int16_t>(r[o] + r0);
      r[o + 1] = static_cast<std::int16_t>(r[o + 1] + r1);
    }
  }
}

// SampleNTT: rejection sampling of a uniform NTT-domain polynomial from rho || j || i. Runs on
// public data only (the matrix seed), so its branches leak nothing.
void sample_ntt(Poly& a, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) {
  Shake xof(Shake::kShake128Rate);
  const std::uint8_t idx[2] = {j, i};
  xof.absorb(rho);
  xof.absorb(idx);
  std::array<std::uint8_t, Shake::kShake128Rate> buf;
  int n = 0;
  while (n < kN) {
    xof.squeeze(buf);
    for (std::size_t p = 0; p + 3 <= buf.size() && n < kN; p += 3) {
      std::uint16_t d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
      std::uint16_t d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[static_cast<std::size_t>(n++)] = static_cast<std::int16_t>(d1);
      if (d2 < kQ && n < kN) a[static_cast<std::size_t>(n++)] = static_cast<std::int16_t>(d2);
    }
  }
}

// SamplePolyCBD_2 of PRF_2(sigma, nonce) = SHAKE256(sigma || nonce, 128): bit arithmetic only.
void sample_cbd2(Poly& r, std::span<const std::uint8_t, 32> sigma, std::uint8_t nonce) {
  std::array<std::uint8_t, 128> buf;
  const std::uint8_t nb[1] = {nonce};
  shake256({sigma, nb}, buf);
  for (std::size_t i = 0; i < 32; ++i) {
    std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) |
                      (static_cast<std::uint32_t>(buf[4 * i + 1]) << 8) |
                      (static_cast<std::uint32_t>(buf[4 * i + 2]) << 16) |
                      (static_cast<std::uint32_t>(buf[4 * i + 3]) << 24);
    std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (unsigned j = 0; j < 8; ++j) {
      auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      r[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
  sodium_memzero(buf.data(), buf.size());
}

// ByteEncode12 of a polynomial reduced to [-(q-1)/2, (q-1)/2]: negative values get q added by a
// mask, not a branch.
void encode12(const Poly& a, std::span<std::uint8_t> out) {
  Poly canon;
  for (std::size_t i = 0; i < kN; ++i) {
    std::int16_t c = a[i];
    c = static_cast<std::int16_t>(c + ((c >> 15) & kQ));
    canon[i] = c;
  }
  internal::pack_bits<std::int16_t>(canon, 12, out);
  sodium_memzero(canon.data(), sizeof(canon));
}

struct Workspace {
  std::array<std::uint8_t, 64> rho_sigma;
  PolyVec s;
  PolyVec e;
  Poly a;
  ~Workspace() { sodium_memzero(this, sizeof(*this)); }
};

} // namespace

void ml_kem_768_keygen(std::span<const std::uint8_t, kMlKem768SeedBytes> d,
                       std::span<const std::uint8_t, kMlKem768SeedBytes> z,
                       std::span<std::uint8_t, kMlKem768EncapsKeyBytes> ek,
                       std::span<std::uint8_t, kMlKem768DecapsKeyBytes> dk) {
  Workspace w;
  const std::uint8_t k_byte[1] = {kK};
  sha3_512({d, k_byte}, w.rho_sigma);
  std::span<const std::uint8_t, 32> rho(w.rho_sigma.data(), 32);
  std::span<const std::uint8_t, 32> sigma(w.rho_sigma.data() + 32, 32);

  std::uint8_t nonce = 0;
  for (auto& p : w.s) sample_cbd2(p, sigma, nonce++);
  for (auto& p : w.e) sample_cbd2(p, sigma, nonce++);
  for (auto& p : w.s) ntt(p);
  for (auto& p : w.e) ntt(p);

  // t-hat[i] = sum_j A-hat[i][j] * s-hat[j] + e-hat[i], written straight into ek.
  for (std::size_t i = 0; i < kK; ++i) {
    Poly t{};
    for (std::size_t j = 0; j < kK; ++j) {
      sample_ntt(w.a, rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
      basemul_acc(t, w.a, w.s[j]);
    }
    for (std::size_t c = 0; c < kN; ++c) {
      // Undo the R^-1 of the base multiplication: times R^2 mod q, Montgomery-reduced.
      std::int16_t v = fqmul(barrett_reduce(t[c]), static_cast<std::int16_t>((1ULL << 32) % kQ));
      t[c] = barrett_reduce(static_cast<std::int16_t>(v + w.e[i][c]));
    }
    encode12(t, ek.subspan(i * kPolyBytes, kPolyBytes));
  }
  std::memcpy(ek.data() + kK * kPolyBytes, rho.data(), 32);

  for (std::size_t i = 0; i < kK; ++i) encode12(w.s[i], dk.subspan(i * kPolyBytes, kPolyBytes));
  std::size_t pos = kK * kPolyBytes;
  std::memcpy(dk.data() + pos, ek.data(), ek.size());
  pos += ek.size();
  sha3_256({ek}, std::span<std::uint8_t, 32>(dk.data() + pos, 32));
  pos += 32;
  std::memcpy(dk.data() + pos, z.data(), z.size());
}

} // namespace lm::rdp_crypto::pq
