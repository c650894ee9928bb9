#include "loamstead-rdp-crypto/pq/keccak.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include <sodium.h>

#include "loamstead-rdp-crypto/pq/internal/keccak_round_constants.h"

namespace lm::rdp_crypto::pq {
namespace {

// The rho offsets and the pi lane moves are written out in the rounds below.

constexpr std::uint64_t rotl(std::uint64_t v, unsigned n) {
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

} // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& state) {
  // Straight-line rounds on named lanes, two per pass (a -> e -> a), so the whole state and
  // the temporaries stay in registers.
  std::uint64_t a0 = state[0];
  std::uint64_t a1 = state[1];
  std::uint64_t a2 = state[2];
  std::uint64_t a3 = state[3];
  std::uint64_t a4 = state[4];
  std::uint64_t a5 = state[5];
  std::uint64_t a6 = state[6];
  std::uint64_t a7 = state[7];
  std::uint64_t a8 = state[8];
  std::uint64_t a9 = state[9];
  std::uint64_t a10 = state[10];
  std::uint64_t a11 = state[11];
  std::uint64_t a12 = state[12];
  std::uint64_t a13 = state[13];
  std::uint64_t a14 = state[14];
  std::uint64_t a15 = state[15];
  std::uint64_t a16 = state[16];
  std::uint64_t a17 = state[17];
  std::uint64_t a18 = state[18];
  std::uint64_t a19 = state[19];
  std::uint64_t a20 = state[20];
  std::uint64_t a21 = state[21];
  std::uint64_t a22 = state[22];
  std::uint64_t a23 = state[23];
  std::uint64_t a24 = state[24];
  std::uint64_t e0;
  std::uint64_t e1;
  std::uint64_t e2;
  std::uint64_t e3;
  std::uint64_t e4;
  std::uint64_t e5;
  std::uint64_t e6;
  std::uint64_t e7;
  std::uint64_t e8;
  std::uint64_t e9;
  std::uint64_t e10;
  std::uint64_t e11;
  std::uint64_t e12;
  std::uint64_t e13;
  std::uint64_t e14;
  std::uint64_t e15;
  std::uint64_t e16;
  std::uint64_t e17;
  std::uint64_t e18;
  std::uint64_t e19;
  std::uint64_t e20;
  std::uint64_t e21;
  std::uint64_t e22;
  std::uint64_t e23;
  std::uint64_t e24;
  std::uint64_t c0;
  std::uint64_t c1;
  std::uint64_t c2;
  std::uint64_t c3;
  std::uint64_t c4;
  std::uint64_t d0;
  std::uint64_t d1;
  std::uint64_t d2;
  std::uint64_t d3;
  std::uint64_t d4;
  std::uint64_t b0;
  std::uint64_t b1;
  std::uint64_t b2;
  std::uint64_t b3;
  std::uint64_t b4;
  std::uint64_t b5;
  std::uint64_t b6;
  std::uint64_t b7;
  std::uint64_t b8;
  std::uint64_t b9;
  std::uint64_t b10;
  std::uint64_t b11;
  std::uint64_t b12;
  std::uint64_t b13;
  std::uint64_t b14;
  std::uint64_t b15;
  std::uint64_t b16;
  std::uint64_t b17;
  std::uint64_t b18;
  std::uint64_t b19;
  std::uint64_t b20;
  std::uint64_t b21;
  std::uint64_t b22;
  std::uint64_t b23;
  std::uint64_t b24;
  for (std::size_t round = 0; round < 24; round += 2) {
    c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
    c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
    c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    d0 = c4 ^ rotl(c1, 1);
    d1 = c0 ^ rotl(c2, 1);
    d2 = c1 ^ rotl(c3, 1);
    d3 = c2 ^ rotl(c4, 1);
    d4 = c3 ^ rotl(c0, 1);
    b0 = a0 ^ d0;
    b1 = rotl((a6 ^ d1), 44);
    b2 = rotl((a12 ^ d2), 43);
    b3 = rotl((a18 ^ d3), 21);
    b4 = rotl((a24 ^ d4), 14);
    b5 = rotl((a3 ^ d3), 28);
    b6 = rotl((a9 ^ d4), 20);
    b7 = rotl((a10 ^ d0), 3);
    b8 = rotl((a16 ^ d1), 45);
    b9 = rotl((a22 ^ d2), 61);
    b10 = rotl((a1 ^ d1), 1);
    b11 = rotl((a7 ^ d2), 6);
    b12 = rotl((a13 ^ d3), 25);
    b13 = rotl((a19 ^ d4), 8);
    b14 = rotl((a20 ^ d0), 18);
    b15 = rotl((a4 ^ d4), 27);
    b16 = rotl((a5 ^ d0), 36);
    b17 = rotl((a11 ^ d1), 10);
    b18 = rotl((a17 ^ d2), 15);
    b19 = rotl((a23 ^ d3), 56);
    b20 = rotl((a2 ^ d2), 62);
    b21 = rotl((a8 ^ d3), 55);
    b22 = rotl((a14 ^ d4), 39);
    b23 = rotl((a15 ^ d0), 41);
    b24 = rotl((a21 ^ d1), 2);
    e0 = b0 ^ (~b1 & b2);
    e1 = b1 ^ (~b2 & b3);
    e2 = b2 ^ (~b3 & b4);
    e3 = b3 ^ (~b4 & b0);
    e4 = b4 ^ (~b0 & b1);
    e5 = b5 ^ (~b6 & b7);
    e6 = b6 ^ (~b7 & b8);
    e7 = b7 ^ (~b8 & b9);
    e8 = b8 ^ (~b9 & b5);
    e9 = b9 ^ (~b5 & b6);
    e10 = b10 ^ (~b11 & b12);
    e11 = b11 ^ (~b12 & b13);
    e12 = b12 ^ (~b13 & b14);
    e13 = b13 ^ (~b14 & b10);
    e14 = b14 ^ (~b10 & b11);
    e15 = b15 ^ (~b16 & b17);
    e16 = b16 ^ (~b17 & b18);
    e17 = b17 ^ (~b18 & b19);
    e18 = b18 ^ (~b19 & b15);
    e19 = b19 ^ (~b15 & b16);
    e20 = b20 ^ (~b21 & b22);
    e21 = b21 ^ (~b22 & b23);
    e22 = b22 ^ (~b23 & b24);
    e23 = b23 ^ (~b24 & b20);
    e24 = b24 ^ (~b20 & b21);
    e0 ^= internal::kKeccakRoundConstants[round];
    c0 = e0 ^ e5 ^ e10 ^ e15 ^ e20;
    c1 = e1 ^ e6 ^ e11 ^ e16 ^ e21;
    c2 = e2 ^ e7 ^ e12 ^ e17 ^ e22;
    c3 = e3 ^ e8 ^ e13 ^ e18 ^ e23;
    c4 = e4 ^ e9 ^ e14 ^ e19 ^ e24;
    d0 = c4 ^ rotl(c1, 1);
    d1 = c0 ^ rotl(c2, 1);
    d2 = c1 ^ rotl(c3, 1);
    d3 = c2 ^ rotl(c4, 1);
    d4 = c3 ^ rotl(c0, 1);
    b0 = e0 ^ d0;
    b1 = rotl((e6 ^ d1), 44);
    b2 = rotl((e12 ^ d2), 43);
    b3 = rotl((e18 ^ d3), 21);
    b4 = rotl((e24 ^ d4), 14);
    b5 = rotl((e3 ^ d3), 28);
    b6 = rotl((e9 ^ d4), 20);
    b7 = rotl((e10 ^ d0), 3);
    b8 = rotl((e16 ^ d1), 45);
    b9 = rotl((e22 ^ d2), 61);
    b10 = rotl((e1 ^ d1), 1);
    b11 = rotl((e7 ^ d2), 6);
    b12 = rotl((e13 ^ d3), 25);
    b13 = rotl((e19 ^ d4), 8);
    b14 = rotl((e20 ^ d0), 18);
    b15 = rotl((e4 ^ d4), 27);
    b16 = rotl((e5 ^ d0), 36);
    b17 = rotl((e11 ^ d1), 10);
    b18 = rotl((e17 ^ d2), 15);
    b19 = rotl((e23 ^ d3), 56);
    b20 = rotl((e2 ^ d2), 62);
    b21 = rotl((e8 ^ d3), 55);
    b22 = rotl((e14 ^ d4), 39);
    b23 = rotl((e15 ^ d0), 41);
    b24 = rotl((e21 ^ d1), 2);
    a0 = b0 ^ (~b1 & b2);
    a1 = b1 ^ (~b2 & b3);
    a2 = b2 ^ (~b3 & b4);
    a3 = b3 ^ (~b4 & b0);
    a4 = b4 ^ (~b0 & b1);
    a5 = b5 ^ (~b6 & b7);
    a6 = b6 ^ (~b7 & b8);
    a7 = b7 ^ (~b8 & b9);
    a8 = b8 ^ (~b9 & b5);
    a9 = b9 ^ (~b5 & b6);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    a0 ^= internal::kKeccakRoundConstants[round + 1];
  }
  state[0] = a0;
  state[1] = a1;
  state[2] = a2;
  state[3] = a3;
  state[4] = a4;
  state[5] = a5;
  state[6] = a6;
  state[7] = a7;
  state[8] = a8;
  state[9] = a9;
  state[10] = a10;
  state[11] = a11;
  state[12] = a12;
  state[13] = a13;
  state[14] = a14;
  state[15] = a15;
  state[16] = a16;
  state[17] = a17;
  state[18] = a18;
  state[19] = a19;
  state[20] = a20;
  state[21] = a21;
  state[22] = a22;
  state[23] = a23;
  state[24] = a24;
}

Shake::~Shake() {
  sodium_memzero(state_.data(), sizeof(state_));
}

namespace {
inline void xor_byte(std::array<std::uint64_t, 25>& s, std::size_t pos, std::uint8_t v) {
  s[pos / 8] ^= static_cast<std::uint64_t>(v) << (8 * (pos % 8));
}
// Read only by the big-endian branch of squeeze.
[[maybe_unused]] inline std::uint8_t get_byte(const std::array<std::uint64_t, 25>& s,
                                              std::size_t pos) {
  return static_cast<std::uint8_t>(s[pos / 8] >> (8 * (pos % 8)));
}
} // namespace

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
      std::memcpy(out.data() + done, reinterpret_cast<const std::uint8_t*>(state_.data()) + offset_,
                  n);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[done + i] = get_byte(state_, offset_ + i);
    }
    offset_ += n;
    done += n;
  }
}

} // namespace lm::rdp_crypto::pq
