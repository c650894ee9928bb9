// Keccak-f[1600] sponge with incremental absorbing and squeezing: the SHAKE128 and SHAKE256
// extendable-output functions as the samplers of ML-KEM and ML-DSA read them, block by block.
// (OpenSSL 3.0 cannot squeeze an XOF more than once; the fixed-output hashes use OpenSSL.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lm::rdp_crypto::pq {

// The permutation itself, on 25 little-endian lanes.
void keccak_f1600(std::array<std::uint64_t, 25>& state);

// One SHAKE instance. Absorb any number of times, then squeeze any number of times; absorbing
// after the first squeeze is a programming error. The state is wiped on destruction because the
// samplers of the secret vectors run on secret seeds.
class Shake {
public:
  static constexpr std::size_t kShake128Rate = 168;
  static constexpr std::size_t kShake256Rate = 136;

  explicit Shake(std::size_t rate_bytes) : rate_(rate_bytes) {}
  ~Shake();
  Shake(const Shake&) = delete;
  Shake& operator=(const Shake&) = delete;

  void absorb(std::span<const std::uint8_t> data);
  // Writes the next out.size() bytes of output.
  void squeeze(std::span<std::uint8_t> out);
  std::size_t rate() const { return rate_; }

private:
  void finish_absorbing();

  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;
  std::size_t offset_ = 0; // byte position inside the current block
  bool squeezing_ = false;
};

} // namespace lm::rdp_crypto::pq
