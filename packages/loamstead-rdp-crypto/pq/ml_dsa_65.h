// ML-DSA-65 key generation (FIPS 204, ML-DSA.KeyGen_internal), written to run in constant time
// with respect to the key: no branch or memory index depends on a coefficient of s1, s2 or t0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lm::rdp_crypto::pq {

inline constexpr std::size_t kMlDsa65SeedBytes = 32;
inline constexpr std::size_t kMlDsa65PublicKeyBytes = 1952;
inline constexpr std::size_t kMlDsa65SecretKeyBytes = 4032;

// Derives pk = pkEncode(rho, t1) and sk = skEncode(rho, K, tr, s1, s2, t0) from the seed xi.
// Deterministic; cannot fail. Intermediates are wiped; the caller wipes `sk` when it holds it.
void ml_dsa_65_keygen(std::span<const std::uint8_t, kMlDsa65SeedBytes> xi,
                      std::span<std::uint8_t, kMlDsa65PublicKeyBytes> pk,
                      std::span<std::uint8_t, kMlDsa65SecretKeyBytes> sk);

} // namespace lm::rdp_crypto::pq
