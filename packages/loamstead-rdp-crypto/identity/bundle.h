// The identity bundle: the public half of the device identity, its canonical binary encoding
// and the SHA-256 digest of that encoding (the device's public fingerprint).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loamstead-rdp-crypto/crypto_error.h"

namespace lm::rdp_crypto {

inline constexpr std::uint32_t kMintedBundleVersion = 1;
inline constexpr std::string_view kKemAlgId = "X25519+ML-KEM-768";
inline constexpr std::string_view kSigAlgId = "Ed25519+ML-DSA-65";

// An encoding may be at most this long; a longer bundle has no encoding and no digest.
inline constexpr std::size_t kBundleEncodingLimit = 16384;

// Any values form a bundle: nothing is checked. Copies are deep; equality compares all eight
// fields (an absent signature equals only an absent one).
struct IdentityBundle {
  std::uint32_t version = 0;
  std::string kem_alg_id;
  std::string sig_alg_id;
  std::vector<std::uint8_t> public_key_kem;
  std::vector<std::uint8_t> public_key_sig;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_until = 0;
  std::optional<std::vector<std::uint8_t>> signature_by_previous;

  // The bundle with these values and no signature; takes over the key buffers.
  static IdentityBundle make(std::uint32_t version, std::string kem_alg_id, std::string sig_alg_id,
                             std::vector<std::uint8_t> public_key_kem,
                             std::vector<std::uint8_t> public_key_sig, std::uint64_t valid_from,
                             std::uint64_t valid_until);

  // SHA-256 of encode_identity_bundle; its Serialization error unchanged.
  [[nodiscard]] CryptoResult<std::array<std::uint8_t, 32>> digest() const;

  friend bool operator==(const IdentityBundle&, const IdentityBundle&) = default;
};

// The fields in order, little-endian, texts and buffers behind a u64 byte count, and the
// signature always encoded as absent (one 0x00 byte), so a signature never changes the
// fingerprint. Serialization ("serialization failure") when longer than kBundleEncodingLimit.
[[nodiscard]] CryptoResult<std::vector<std::uint8_t>>
encode_identity_bundle(const IdentityBundle& bundle);

} // namespace lm::rdp_crypto
