// ML-KEM-768 key generation (FIPS 203, ML-KEM.KeyGen_internal), written to run in constant time:
// no branch or memory index depends on d, z or the secret vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lm::rdp_crypto::pq {

inline constexpr std::size_t kMlKem768SeedBytes = 32;
inline constexpr std::size_t kMlKem768EncapsKeyBytes = 1184;
inline constexpr std::size_t kMlKem768DecapsKeyBytes = 2400;

// Derives the encapsulation key (ByteEncode12 of t-hat, then rho) and the decapsulation key
// (ByteEncode12 of s-hat, ek, H(ek), z) from the seeds d and z. Deterministic; cannot fail. Every
// intermediate value is wiped before returning; the caller wipes `dk` when it holds it.
void ml_kem_768_keygen(std::span<const std::uint8_t, kMlKem768SeedBytes> d,
                       std::span<const std::uint8_t, kMlKem768SeedBytes> z,
                       std::span<std::uint8_t, kMlKem768EncapsKeyBytes> ek,
                       std::span<std::uint8_t, kMlKem768DecapsKeyBytes> dk);

} // namespace lm::rdp_crypto::pq
