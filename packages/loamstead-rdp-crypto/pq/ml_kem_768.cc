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
#include "loamstead-rdp-crypto/pq/keccak_x4.h"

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
        const auto lo = static_cast<std::size_t>(j);
        const auto hi = lo + static_cast<std::size_t>(len);
        std::int16_t t = fqmul(zeta, r[hi]);
        r[hi] = static_cast<std::int16_t>(r[lo] - t);
        r[lo] = static_cast<std::int16_t>(r[lo] + t);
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
      auto r0 = static_cast<std::int16_t>(fqmul(fqmul(a[o + 1], b[o + 1]), z) + fqmul(a[o], b[o]));
      auto r1 = static_cast<std::int16_t>(fqmul(a[o], b[o + 1]) + fqmul(a[o + 1], b[o]));
      r[o] = static_cast<std::int16_t>(r[o] + r0);
      r[o + 1] = static_cast<std::int16_t>(r[o + 1] + r1);
    }
  }
}

// Takes the 12-bit candidates of one SHAKE128 block into a from slot n on, while fewer than 256
// are kept; returns the new count. A block is a whole number of three-byte pairs, so reading
// block by block parses the stream as one piece.
int take_uniform(Poly& a, int n, std::span<const std::uint8_t, Shake::kShake128Rate> buf) {
  for (std::size_t p = 0; p + 3 <= buf.size() && n < kN; p += 3) {
    auto d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
    auto d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
    if (d1 < kQ) a[static_cast<std::size_t>(n++)] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && n < kN) a[static_cast<std::size_t>(n++)] = static_cast<std::int16_t>(d2);
  }
  return n;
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
    n = take_uniform(a, n, buf);
  }
}

// SampleNTT for four matrix entries at once on the four-way SHAKE128, block by block until every
// entry has its 256 coefficients (an entry that is done ignores the further blocks).
void sample_ntt_x4(std::array<Poly, 4>& a, std::span<const std::uint8_t, 32> rho,
                   const std::uint8_t (&idx)[4][2]) {
  std::array<std::span<const std::uint8_t>, 2> inputs[4];
  for (std::size_t k = 0; k < 4; ++k) inputs[k] = {rho, std::span<const std::uint8_t>(idx[k], 2)};
  KeccakX4 x4(KeccakX4::kShake128Rate);
  x4.absorb(inputs);
  std::array<std::array<std::uint8_t, Shake::kShake128Rate>, 4> buf;
  std::uint8_t* const out[4] = {buf[0].data(), buf[1].data(), buf[2].data(), buf[3].data()};
  int n[4] = {0, 0, 0, 0};
  while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
    x4.squeeze_blocks(out, 1);
    for (std::size_t k = 0; k < 4; ++k) n[k] = take_uniform(a[k], n[k], buf[k]);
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
    std::uint32_t d = (t & 0x55555555U) + ((t >> 1) & 0x55555555U);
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
void encode12(const Poly& a, std::span<std::uint8_t, kPolyBytes> out) {
  Poly canon;
  for (std::size_t i = 0; i < kN; ++i) {
    std::int16_t c = a[i];
    c = static_cast<std::int16_t>(c + ((c >> 15) & kQ));
    canon[i] = c;
  }
  internal::pack_bits<12, std::int16_t>(canon, out);
  sodium_memzero(canon.data(), sizeof(canon));
}

struct Workspace {
  std::array<std::uint8_t, 64> rho_sigma;
  PolyVec s;
  PolyVec e;
  std::array<Poly, 4> a;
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

  // t-hat[i] = sum_j A-hat[i][j] * s-hat[j] + e-hat[i], written straight into ek. A-hat is
  // expanded in row-major order: four entries at once on the four-way SHAKE128 where the
  // processor has it, the rest one at a time.
  std::array<Poly, kK> t{};
  constexpr std::size_t kEntries = std::size_t{kK} * kK;
  std::size_t entry = 0;
  if (keccak_x4_available()) {
    for (; entry + 4 <= kEntries; entry += 4) {
      std::uint8_t idx[4][2];
      for (std::size_t k = 0; k < 4; ++k) {
        idx[k][0] = static_cast<std::uint8_t>((entry + k) % kK); // j
        idx[k][1] = static_cast<std::uint8_t>((entry + k) / kK); // i
      }
      sample_ntt_x4(w.a, rho, idx);
      for (std::size_t k = 0; k < 4; ++k)
        basemul_acc(t[(entry + k) / kK], w.a[k], w.s[(entry + k) % kK]);
    }
  }
  for (; entry < kEntries; ++entry) {
    sample_ntt(w.a[0], rho, static_cast<std::uint8_t>(entry % kK),
               static_cast<std::uint8_t>(entry / kK));
    basemul_acc(t[entry / kK], w.a[0], w.s[entry % kK]);
  }
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t c = 0; c < kN; ++c) {
      // Undo the R^-1 of the base multiplication: times R^2 mod q, Montgomery-reduced.
      std::int16_t v = fqmul(barrett_reduce(t[i][c]), static_cast<std::int16_t>((1ULL << 32) % kQ));
      t[i][c] = barrett_reduce(static_cast<std::int16_t>(v + w.e[i][c]));
    }
    encode12(t[i], ek.subspan(i * kPolyBytes).first<kPolyBytes>());
  }
  std::memcpy(ek.data() + kK * kPolyBytes, rho.data(), 32);

  for (std::size_t i = 0; i < kK; ++i)
    encode12(w.s[i], dk.subspan(i * kPolyBytes).first<kPolyBytes>());
  std::size_t pos = kK * kPolyBytes;
  std::memcpy(dk.data() + pos, ek.data(), ek.size());
  pos += ek.size();
  sha3_256({ek}, std::span<std::uint8_t, 32>(dk.data() + pos, 32));
  pos += 32;
  std::memcpy(dk.data() + pos, z.data(), z.size());
}

} // namespace lm::rdp_crypto::pq
