// Arithmetic in Z_q[X]/(X^256 + 1), q = 8380417, on signed 32-bit coefficients with Montgomery
// reduction (R = 2^32); the NTT is the eight-layer transform of FIPS 204 with twiddle factors
// held premultiplied by R.
#include "loamstead-rdp-crypto/pq/ml_dsa_65.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "loamstead-rdp-crypto/pq/hash.h"
#include "loamstead-rdp-crypto/pq/internal/bit_pack.h"
#include "loamstead-rdp-crypto/pq/keccak.h"
#include "loamstead-rdp-crypto/pq/keccak_x4.h"

namespace lm::rdp_crypto::pq {
namespace {

constexpr int kN = 256;
constexpr int kK = 6;
constexpr int kL = 5;
constexpr std::int32_t kEta = 4;
constexpr int kD = 13;
constexpr std::int32_t kQ = 8380417;
constexpr std::int32_t kQInv = 58728449; // q^-1 mod 2^32

using Poly = std::array<std::int32_t, kN>;

constexpr std::int32_t montgomery_reduce(std::int64_t a) {
  auto t =
      static_cast<std::int32_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a)) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q in about [-6283008, 6283008], for |a| below 2^31 - 2^22.
constexpr std::int32_t reduce32(std::int32_t a) {
  std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative value, by mask.
constexpr std::int32_t caddq(std::int32_t a) {
  return a + ((a >> 31) & kQ);
}

// zeta^BitRev8(i) * R mod q, centred, for zeta = 1753.
constexpr std::array<std::int32_t, 256> make_zetas() {
  std::array<std::int32_t, 256> z{};
  for (int i = 0; i < 256; ++i) {
    int rev = 0;
    for (int b = 0; b < 8; ++b) rev |= ((i >> b) & 1) << (7 - b);
    std::int64_t p = 1;
    for (int e = 0; e < rev; ++e) p = p * 1753 % kQ;
    std::int64_t m = p * ((std::int64_t{1} << 32) % kQ) % kQ;
    if (m > kQ / 2) m -= kQ;
    z[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(m);
  }
  return z;
}
constexpr std::array<std::int32_t, 256> kZetas = make_zetas();

void ntt(Poly& a) {
  std::size_t k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        const auto lo = static_cast<std::size_t>(j);
        const auto hi = lo + static_cast<std::size_t>(len);
        std::int32_t t = montgomery_reduce(zeta * a[hi]);
        a[hi] = a[lo] - t;
        a[lo] = a[lo] + t;
      }
    }
  }
}

// Inverse NTT, leaving the result multiplied by R (cancels the R^-1 of pointwise products). The
// input must lie in (-q, q). The scaling by 1/256 (and R^2) is folded into the last layer: its
// sums are multiplied by kF, its differences by zeta * kF * R^-1 in one reduction. Outputs lie in
// (-q, q); they are congruent to the unfused transform's, not always the same representatives.
void invntt_tomont(Poly& a) {
  constexpr std::int64_t kF = 41978; // R^2 / 256 mod q
  // Centred like the other twiddle factors, so its products with the last layer's differences
  // (below 256q) stay inside the reduction's range.
  constexpr std::int64_t kLastZetaF = [] {
    std::int64_t v = montgomery_reduce(-static_cast<std::int64_t>(kZetas[1]) * kF);
    if (v > kQ / 2) v -= kQ;
    if (v < -kQ / 2) v += kQ;
    return v;
  }();
  std::size_t k = 256;
  for (int len = 1; len < kN / 2; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const auto lo = static_cast<std::size_t>(j);
        const auto hi = lo + static_cast<std::size_t>(len);
        std::int32_t t = a[lo];
        a[lo] = t + a[hi];
        a[hi] = montgomery_reduce(zeta * (t - a[hi]));
      }
    }
  }
  for (std::size_t lo = 0; lo < kN / 2; ++lo) {
    std::int64_t t = a[lo];
    std::int64_t u = a[lo + kN / 2];
    a[lo] = montgomery_reduce(kF * (t + u));
    a[lo + kN / 2] = montgomery_reduce(kLastZetaF * (t - u));
  }
}

// Coefficients below q from the 23-bit little-endian candidates of the first `bytes` bytes of
// `in`, in order, until 256 are taken; returns how many were. `in` holds one byte more than it
// is read (each candidate is loaded as four bytes); `out` has one slot more than a polynomial:
// every candidate is written and the count moves on only for those below q.
int take_uniform(std::array<std::int32_t, kN + 1>& out, const std::uint8_t* in, std::size_t bytes) {
  int n = 0;
  for (std::size_t p = 0; p + 3 <= bytes && n < kN; p += 3) {
    std::uint32_t v = (in[p] | (static_cast<std::uint32_t>(in[p + 1]) << 8) |
                       (static_cast<std::uint32_t>(in[p + 2]) << 16) |
                       (static_cast<std::uint32_t>(in[p + 3]) << 24)) &
                      0x7FFFFF;
    out[static_cast<std::size_t>(n)] = static_cast<std::int32_t>(v);
    n += static_cast<int>((v - static_cast<std::uint32_t>(kQ)) >> 31);
  }
  return n;
}

// RejNTTPoly over rho || s || r: public data only (the matrix seed). The SHAKE128 stream is read
// in one piece: five blocks give 280 candidates, of which 256 are below q but for a chance of
// about 2^-100. Should they not be, the stream is read again at twice the length; an XOF's
// longer output begins with its shorter one, so the coefficients are those of reading on.
void rej_ntt_poly(Poly& a, XofReader& xof, std::vector<std::uint8_t>& stream,
                  std::span<const std::uint8_t, 32> rho, std::uint8_t s, std::uint8_t r) {
  const std::uint8_t idx[2] = {s, r};
  std::array<std::int32_t, kN + 1> out;
  for (std::size_t bytes = 5 * Shake::kShake128Rate;; bytes *= 2) {
    stream.resize(bytes + 1);
    stream[bytes] = 0;
    xof.read({rho, idx}, std::span(stream.data(), bytes));
    if (take_uniform(out, stream.data(), bytes) == kN) break;
  }
  std::memcpy(a.data(), out.data(), sizeof(a));
}

// RejNTTPoly for four matrix entries at once, on the four-way SHAKE128: the same five blocks of
// each entry's stream as rej_ntt_poly reads first. An entry whose five blocks do not hold 256
// coefficients below q is read again alone by rej_ntt_poly, which reads on where these stopped.
void rej_ntt_poly_x4(std::array<Poly, 4>& a, XofReader& xof, std::vector<std::uint8_t>& stream,
                     std::span<const std::uint8_t, 32> rho, const std::uint8_t (&idx)[4][2]) {
  constexpr std::size_t kBytes = 5 * KeccakX4::kShake128Rate;
  std::array<std::array<std::uint8_t, kBytes + 1>, 4> buf;
  std::array<std::span<const std::uint8_t>, 2> inputs[4];
  for (std::size_t k = 0; k < 4; ++k) inputs[k] = {rho, std::span<const std::uint8_t>(idx[k], 2)};
  KeccakX4 x4(KeccakX4::kShake128Rate);
  x4.absorb(inputs);
  std::uint8_t* const out[4] = {buf[0].data(), buf[1].data(), buf[2].data(), buf[3].data()};
  x4.squeeze_blocks(out, 5);
  std::array<std::int32_t, kN + 1> coeffs;
  for (std::size_t k = 0; k < 4; ++k) {
    buf[k][kBytes] = 0;
    if (take_uniform(coeffs, buf[k].data(), kBytes) == kN)
      std::memcpy(a[k].data(), coeffs.data(), sizeof(a[k]));
    else
      rej_ntt_poly(a[k], xof, stream, rho, idx[k][0], idx[k][1]);
  }
}

// The parse of RejBoundedPoly for eta = 4, on the whole of `in`; returns how many coefficients
// were kept (at most 256). Every half-byte takes the same path: the candidate 4 - h is always
// stored at the current slot and the slot advances by the acceptance bit, computed arithmetically.
std::uint32_t take_bounded(std::array<std::int32_t, kN + 1>& out,
                           std::span<const std::uint8_t> in) {
  std::uint32_t n = 0;
  for (std::uint8_t byte : in) {
    for (std::uint32_t h :
         {static_cast<std::uint32_t>(byte & 0x0F), static_cast<std::uint32_t>(byte >> 4)}) {
      std::uint32_t open = (n - kN) >> 31;           // 1 while fewer than 256 are kept
      std::uint32_t accept = ((h - 9) >> 31) & open; // 1 when h < 9
      out[n] = kEta - static_cast<std::int32_t>(h);
      n += accept;
    }
  }
  return n;
}

// RejBoundedPoly for eta = 4 over rho' || r (16-bit little-endian). The SHAKE256 stream is read
// in one piece: two blocks give 544 half-bytes, of which 256 are below 9 but for a chance of
// about 10^-5; should they not be, the stream is read again at twice the length (the longer
// output begins with the shorter). The only thing that varies is how much of the stream is read,
// which depends on rejected half-bytes alone and says nothing of the kept coefficients. `stream`
// is the caller's buffer; it is wiped before it grows and by the caller when it is done.
void rej_bounded_poly(Poly& a, XofReader& xof, std::vector<std::uint8_t>& stream,
                      std::span<const std::uint8_t, 64> rho_prime, std::uint16_t r) {
  const std::uint8_t idx[2] = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8)};
  std::array<std::int32_t, kN + 1> out; // one spare slot takes the write after the last accept
  std::uint32_t n = 0;
  for (std::size_t bytes = 2 * Shake::kShake256Rate; n < kN; bytes *= 2) {
    if (stream.size() < bytes) {
      sodium_memzero(stream.data(), stream.size());
      stream.resize(bytes);
    }
    std::span<std::uint8_t> in(stream.data(), bytes);
    xof.read({rho_prime, idx}, in);
    n = take_bounded(out, in);
  }
  std::memcpy(a.data(), out.data(), sizeof(a));
  sodium_memzero(out.data(), sizeof(out));
}

// RejBoundedPoly for up to four nonces at once on the four-way SHAKE256 (a short batch repeats
// its last nonce in the spare instances and drops their output): the same two blocks of each
// stream as rej_bounded_poly reads first, parsed the same way. A polynomial whose two blocks do
// not hold 256 coefficients is read again alone by rej_bounded_poly. Every buffer is wiped.
void rej_bounded_poly_x4(Poly* const a[4], std::size_t count, XofReader& xof,
                         std::vector<std::uint8_t>& stream,
                         std::span<const std::uint8_t, 64> rho_prime, const std::uint16_t (&r)[4]) {
  constexpr std::size_t kBytes = 2 * KeccakX4::kShake256Rate;
  std::uint8_t idx[4][2];
  std::array<std::span<const std::uint8_t>, 2> inputs[4];
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint16_t nonce = r[k < count ? k : count - 1];
    idx[k][0] = static_cast<std::uint8_t>(nonce);
    idx[k][1] = static_cast<std::uint8_t>(nonce >> 8);
    inputs[k] = {rho_prime, std::span<const std::uint8_t>(idx[k], 2)};
  }
  std::array<std::array<std::uint8_t, kBytes>, 4> buf;
  {
    KeccakX4 x4(KeccakX4::kShake256Rate);
    x4.absorb(inputs);
    std::uint8_t* const out[4] = {buf[0].data(), buf[1].data(), buf[2].data(), buf[3].data()};
    x4.squeeze_blocks(out, 2);
  }
  std::array<std::int32_t, kN + 1> coeffs;
  for (std::size_t k = 0; k < count; ++k) {
    if (take_bounded(coeffs, buf[k]) == kN)
      std::memcpy(a[k]->data(), coeffs.data(), sizeof(Poly));
    else
      rej_bounded_poly(*a[k], xof, stream, rho_prime, r[k]);
  }
  sodium_memzero(coeffs.data(), sizeof(coeffs));
  sodium_memzero(buf.data(), sizeof(buf));
}

// A byte buffer wiped when it goes.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

struct Workspace {
  std::array<std::uint8_t, 128> seeds; // rho (32), rho' (64), K (32)
  std::array<Poly, kL> s1;
  std::array<Poly, kL> s1_hat;
  std::array<Poly, kK> s2;
  std::array<Poly, kK> t;
  std::array<Poly, kK> t0;
  std::array<Poly, 4> a;
  std::array<std::array<std::int64_t, kN>, kK> sums; // A-hat times s1-hat before its reduction
  ~Workspace() { sodium_memzero(this, sizeof(*this)); }
};

} // namespace

void ml_dsa_65_keygen(std::span<const std::uint8_t, kMlDsa65SeedBytes> xi,
                      std::span<std::uint8_t, kMlDsa65PublicKeyBytes> pk,
                      std::span<std::uint8_t, kMlDsa65SecretKeyBytes> sk) {
  Workspace w;
  const std::uint8_t kl[2] = {kK, kL};
  shake256({xi, kl}, w.seeds);
  std::span<const std::uint8_t, 32> rho(w.seeds.data(), 32);
  std::span<const std::uint8_t, 64> rho_prime(w.seeds.data() + 32, 64);
  std::span<const std::uint8_t, 32> key(w.seeds.data() + 96, 32);

  {
    // s1 takes nonces 0 to 4, s2 nonces 5 to 10: four at a time on the four-way SHAKE256 where
    // the processor has it, else one at a time.
    XofReader xof(XofReader::Kind::kShake256);
    WipedBytes stream;
    auto target = [&](std::size_t nonce) -> Poly& {
      return nonce < kL ? w.s1[nonce] : w.s2[nonce - kL];
    };
    constexpr std::size_t kSecrets = kL + kK;
    if (keccak_x4_available()) {
      for (std::size_t nonce = 0; nonce < kSecrets; nonce += 4) {
        const std::size_t count = std::min<std::size_t>(4, kSecrets - nonce);
        Poly* a[4] = {};
        std::uint16_t r[4] = {};
        for (std::size_t k = 0; k < count; ++k) {
          a[k] = &target(nonce + k);
          r[k] = static_cast<std::uint16_t>(nonce + k);
        }
        rej_bounded_poly_x4(a, count, xof, stream.bytes, rho_prime, r);
      }
    } else {
      for (std::size_t nonce = 0; nonce < kSecrets; ++nonce)
        rej_bounded_poly(target(nonce), xof, stream.bytes, rho_prime,
                         static_cast<std::uint16_t>(nonce));
    }
  }
  w.s1_hat = w.s1;
  for (auto& p : w.s1_hat) ntt(p);

  // t = NTT^-1(A-hat * s1-hat) + s2, with A-hat expanded a few entries at a time (from public
  // data: the stream buffers need no wiping), in row-major order: four at once on the four-way
  // SHAKE128 where the processor has it, the rest one at a time.
  // The five products of a coefficient are summed before one Montgomery reduction: each is below
  // q * 9q in size, so the sum stays well inside the reduction's 2^31 * q, and the reduced value
  // lies in (-q, q) as the inverse transform needs.
  XofReader xof(XofReader::Kind::kShake128);
  std::vector<std::uint8_t> stream;
  for (auto& row : w.sums) row.fill(0);
  auto accumulate = [&](std::size_t entry, const Poly& a) {
    auto& sum = w.sums[entry / kL];
    const Poly& s1 = w.s1_hat[entry % kL];
    for (std::size_t c = 0; c < kN; ++c) sum[c] += static_cast<std::int64_t>(a[c]) * s1[c];
  };
  constexpr std::size_t kEntries = std::size_t{kK} * kL;
  std::size_t entry = 0;
  if (keccak_x4_available()) {
    for (; entry + 4 <= kEntries; entry += 4) {
      std::uint8_t idx[4][2];
      for (std::size_t k = 0; k < 4; ++k) {
        idx[k][0] = static_cast<std::uint8_t>((entry + k) % kL);
        idx[k][1] = static_cast<std::uint8_t>((entry + k) / kL);
      }
      rej_ntt_poly_x4(w.a, xof, stream, rho, idx);
      for (std::size_t k = 0; k < 4; ++k) accumulate(entry + k, w.a[k]);
    }
  }
  for (; entry < kEntries; ++entry) {
    rej_ntt_poly(w.a[0], xof, stream, rho, static_cast<std::uint8_t>(entry % kL),
                 static_cast<std::uint8_t>(entry / kL));
    accumulate(entry, w.a[0]);
  }
  for (std::size_t r = 0; r < kK; ++r) {
    Poly& t = w.t[r];
    for (std::size_t c = 0; c < kN; ++c) t[c] = montgomery_reduce(w.sums[r][c]);
    invntt_tomont(t);
    for (std::size_t c = 0; c < kN; ++c) t[c] = caddq(reduce32(t[c] + w.s2[r][c]));
  }

  // Power2Round: t = t1 * 2^13 + t0 with t0 in (-2^12, 2^12].
  std::memcpy(pk.data(), rho.data(), 32);
  for (std::size_t r = 0; r < kK; ++r) {
    Poly t1;
    for (std::size_t c = 0; c < kN; ++c) {
      std::int32_t v = w.t[r][c];
      t1[c] = (v + (1 << (kD - 1)) - 1) >> kD;
      w.t0[r][c] = v - (t1[c] << kD);
    }
    internal::pack_bits<10, std::int32_t>(t1, pk.subspan(32 + r * 320).first<320>());
  }

  // skEncode: rho, K, tr = H(pk, 64), then s1 and s2 as eta - c (4 bits), t0 as 2^12 - c (13 bits).
  std::memcpy(sk.data(), rho.data(), 32);
  std::memcpy(sk.data() + 32, key.data(), 32);
  shake256({pk}, sk.subspan(64, 64));
  std::size_t pos = 128;
  Poly packed;
  auto pack_offset = [&]<unsigned Bits>(const Poly& p, std::int32_t offset) {
    for (std::size_t c = 0; c < kN; ++c) packed[c] = offset - p[c];
    internal::pack_bits<Bits, std::int32_t>(packed, sk.subspan(pos).first<32 * Bits>());
    pos += std::size_t{32} * Bits;
  };
  for (const auto& p : w.s1) pack_offset.operator()<4>(p, kEta);
  for (const auto& p : w.s2) pack_offset.operator()<4>(p, kEta);
  for (const auto& p : w.t0) pack_offset.operator()<13>(p, 1 << (kD - 1));
  sodium_memzero(packed.data(), sizeof(packed));
}

} // namespace lm::rdp_crypto::pq
