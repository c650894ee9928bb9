// Little-endian bit packing of 256 coefficients (the ByteEncode / SimpleBitPack / BitPack
// encodings of ML-KEM and ML-DSA). The loop shape depends only on the bit width, never on the
// values, so packing secret coefficients takes the same path for every key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lm::rdp_crypto::pq::internal {

// Writes the low `Bits` bits of each value, lowest bit first, eight values (`Bits` whole bytes) at
// a time: every shift and byte position is a constant, so the groups compile to straight-line code.
template <unsigned Bits, class T>
inline void pack_bits(std::span<const T, 256> values,
                      std::span<std::uint8_t, std::size_t{32} * Bits> out) {
  static_assert(Bits >= 1 && Bits <= 24);
  constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
  for (std::size_t group = 0; group < 32; ++group) {
    const T* in = values.data() + 8 * group;
    std::uint8_t* dst = out.data() + Bits * group;
    std::uint64_t acc = 0;
    unsigned filled = 0;
    unsigned pos = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < 8; ++i) {
      acc |= (static_cast<std::uint64_t>(in[i]) & kMask) << filled;
      filled += Bits;
#pragma GCC unroll 3
      while (filled >= 8) {
        dst[pos++] = static_cast<std::uint8_t>(acc);
        acc >>= 8;
        filled -= 8;
      }
    }
  }
}

} // namespace lm::rdp_crypto::pq::internal
