// Four Keccak-f[1600] permutations side by side in AVX2 registers, and SHAKE128 over four short
// inputs on them: the matrix samplers of ML-KEM and ML-DSA read many independent SHAKE128 streams
// of public data, four of which take about the time of one or two through the scalar permutation.
// The rounds are those of keccak_f1600 with each 64-bit lane widened to a vector of four lanes,
// one per state; the code is compiled for AVX2 and runs only where the processor has it.
#include "loamstead-rdp-crypto/pq/keccak_x4.h"

#include <atomic>
#include <bit>
#include <cstring>

#include <sodium.h>

#include "loamstead-rdp-crypto/pq/internal/keccak_round_constants.h"

namespace lm::rdp_crypto::pq {
namespace {

using V = KeccakX4::Lanes;

[[gnu::target("avx2"), gnu::always_inline]] inline V rotl(V v, unsigned n) {
  return (v << n) | (v >> (64 - n));
}

[[gnu::target("avx2"), gnu::always_inline]] inline V broadcast(std::uint64_t c) {
  return V{c, c, c, c};
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

std::atomic<bool> g_avx2_enabled{true};

} // namespace

bool keccak_x4_available() {
  static const bool has = cpu_has_avx2();
  return has && g_avx2_enabled.load(std::memory_order_relaxed);
}

void set_keccak_x4_enabled(bool enabled) {
  g_avx2_enabled.store(enabled, std::memory_order_relaxed);
}

[[gnu::target("avx2")]] void keccak_f1600_x4(KeccakX4& x4) {
  V* state = x4.lanes.data();
  V a0 = state[0];
  V a1 = state[1];
  V a2 = state[2];
  V a3 = state[3];
  V a4 = state[4];
  V a5 = state[5];
  V a6 = state[6];
  V a7 = state[7];
  V a8 = state[8];
  V a9 = state[9];
  V a10 = state[10];
  V a11 = state[11];
  V a12 = state[12];
  V a13 = state[13];
  V a14 = state[14];
  V a15 = state[15];
  V a16 = state[16];
  V a17 = state[17];
  V a18 = state[18];
  V a19 = state[19];
  V a20 = state[20];
  V a21 = state[21];
  V a22 = state[22];
  V a23 = state[23];
  V a24 = state[24];
  V e0;
  V e1;
  V e2;
  V e3;
  V e4;
  V e5;
  V e6;
  V e7;
  V e8;
  V e9;
  V e10;
  V e11;
  V e12;
  V e13;
  V e14;
  V e15;
  V e16;
  V e17;
  V e18;
  V e19;
  V e20;
  V e21;
  V e22;
  V e23;
  V e24;
  V c0;
  V c1;
  V c2;
  V c3;
  V c4;
  V d0;
  V d1;
  V d2;
  V d3;
  V d4;
  V b0;
  V b1;
  V b2;
  V b3;
  V b4;
  V b5;
  V b6;
  V b7;
  V b8;
  V b9;
  V b10;
  V b11;
  V b12;
  V b13;
  V b14;
  V b15;
  V b16;
  V b17;
  V b18;
  V b19;
  V b20;
  V b21;
  V b22;
  V b23;
  V b24;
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
    e0 ^= broadcast(internal::kKeccakRoundConstants[round]);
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
    a0 ^= broadcast(internal::kKeccakRoundConstants[round + 1]);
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

KeccakX4::~KeccakX4() {
  sodium_memzero(lanes.data(), sizeof(lanes));
}

namespace {
// Lanes are little-endian byte strings; on a little-endian machine a lane's memory is its bytes.
inline std::uint64_t load_lane(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void store_lane(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
} // namespace

void KeccakX4::absorb(const std::array<std::span<const std::uint8_t>, 2>* inputs) {
  // Four inputs, each the concatenation of two pieces and shorter than the rate: one block each,
  // padded with the SHAKE domain bits 1111 and pad10*1.
  std::memset(static_cast<void*>(lanes.data()), 0, sizeof(lanes));
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint8_t block[kShake128Rate] = {}; // the larger rate
    std::size_t len = 0;
    for (auto piece : inputs[k]) {
      if (!piece.empty()) std::memcpy(block + len, piece.data(), piece.size());
      len += piece.size();
    }
    block[len] ^= 0x1F;
    block[rate - 1] ^= 0x80;
    for (std::size_t i = 0; i < rate / 8; ++i) lanes[i][k] = load_lane(block + 8 * i);
    sodium_memzero(block, sizeof(block));
  }
}

void KeccakX4::squeeze_blocks(std::uint8_t* const out[4], std::size_t blocks) {
  for (std::size_t n = 0; n < blocks; ++n) {
    keccak_f1600_x4(*this);
    for (std::size_t i = 0; i < rate / 8; ++i) {
      const Lanes v = lanes[i];
      for (std::size_t k = 0; k < 4; ++k) store_lane(out[k] + n * rate + 8 * i, v[k]);
    }
  }
}

} // namespace lm::rdp_crypto::pq
