// Four SHAKE128 or SHAKE256 instances run side by side on AVX2, for the samplers that read many
// independent streams. Used only when keccak_x4_available(): the processor has AVX2 (checked
// once) and the vector path has not been turned off. The permutation has no branch or memory
// index that depends on the data, so it serves secret seeds as well as public ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lm::rdp_crypto::pq {

bool keccak_x4_available();
// Turns the vector path off (false) or back on where the processor has it. Key generation gives
// the same bytes either way; the tests run every known-answer case on both paths.
void set_keccak_x4_enabled(bool enabled);

struct KeccakX4 {
  static constexpr std::size_t kShake128Rate = 168;
  static constexpr std::size_t kShake256Rate = 136;
  // Lane i of the four states: element k belongs to state k.
  using Lanes = std::uint64_t __attribute__((vector_size(32)));

  // rate_bytes: kShake128Rate or kShake256Rate.
  explicit KeccakX4(std::size_t rate_bytes) : rate(rate_bytes) {}
  ~KeccakX4(); // wipes the states
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;

  // Starts four instances on inputs[k] = piece 0 || piece 1; each total must be below the rate.
  void absorb(const std::array<std::span<const std::uint8_t>, 2>* inputs);
  // Writes the next `blocks` whole output blocks (of `rate` bytes) of instance k to out[k].
  void squeeze_blocks(std::uint8_t* const out[4], std::size_t blocks);

  std::size_t rate;
  alignas(32) std::array<Lanes, 25> lanes;
};

void keccak_f1600_x4(KeccakX4& x4);

} // namespace lm::rdp_crypto::pq
