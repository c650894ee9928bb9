#include "loamstead-rdp-crypto/pq/keccak.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include <sodium.h>

namespace lm::rdp_crypto::pq {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets of the rho step, indexed x + 5y.
constexpr unsigned kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                               25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Destination of lane i = x + 5y under pi: y + 5 * ((2x + 3y) mod 5).
constexpr std::array<int, 25> make_pi() {
  std::array<int, 25> p{};
  for (int i = 0; i < 25; ++i) p[static_cast<std::size_t>(i)] = i / 5 + 5 * ((2 * (i % 5) + 3 * (i / 5)) % 5);
  return p;
}
constexpr std::array<int, 25> kPi = make_pi();

constexpr std::uint64_t rotl(std::uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& state) {
  std::uint64_t s[25];
  std::memcpy(s, state.data(), sizeof(s));
  for (std::uint64_t rc : kRoundConstants) {
    std::uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
    std::uint64_t d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
    // theta, rho and pi together: lane (x, y) moves to (y, 2x + 3y).
    std::uint64_t b[25];
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) b[kPi[i]] = rotl(s[i] ^ d[i % 5], kRho[i]);
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) s[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    s[0] ^= rc;
  }
  std::memcpy(state.data(), s, sizeof(s));
}

Shake::~Shake() { sodium_memzero(state_.data(), sizeof(state_)); }

namespace {
inline void xor_byte(std::array<std::uint64_t, 25>& s, std::size_t pos, std::uint8_t v) {
  s[pos / 8] ^= static_cast<std::uint64_t>(v) << (8 * (pos % 8));
}
inline std::uint8_t get_byte(const std::array<std::uint64_t, 25>& s, std::size_t pos) {
  return static_cast<std::uint8_t>(s[pos / 8] >> (8 * (pos % 8)));
}
}  // namespace

void Shake::absorb(std::span<const std::uint8_t> data) {
  assert(!squeezing_ && "absorb after squeeze");
  std::size_t i = 0;
  // Whole lanes at a time when aligned; the samplers feed short seeds, the digest of the public
  // key feeds a long one.
  while (i < data.size()) {
    if (offset_ % 8 == 0 && data.size() - i >= 8 && offset_ + 8 <= rate_) {
      std::uint64_t lane = 0;
      for (int k = 7; k >= 0; --k) lane = (lane << 8) | data[i + static_cast<std::size_t>(k)];
      state_[offset_ / 8] ^= lane;
      offset_ += 8;
      i += 8;
    } else {
      xor_byte(state_, offset_++, data[i++]);
    }
    if (offset_ == rate_) {
      keccak_f1600(state_);
      offset_ = 0;
    }
  }
}

void Shake::finish_absorbing() {
  // SHAKE domain separation 1111 then pad10*1.
  xor_byte(state_, offset_, 0x1F);
  xor_byte(state_, rate_ - 1, 0x80);
  keccak_f1600(state_);
  offset_ = 0;
  squeezing_ = true;
}

void Shake::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finish_absorbing();
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset_ == rate_) {
      keccak_f1600(state_);
      offset_ = 0;
    }
    std::size_t n = std::min(rate_ - offset_, out.size() - done);
    if constexpr (std::endian::native == std::endian::little) {
      // The lanes are little-endian in memory already: the output is the state's bytes.
      std::memcpy(out.data() + done, reinterpret_cast<const std::uint8_t*>(state_.data()) + offset_, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[done + i] = get_byte(state_, offset_ + i);
    }
    offset_ += n;
    done += n;
  }
}

}  // namespace lm::rdp_crypto::pq
