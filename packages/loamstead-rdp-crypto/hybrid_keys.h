// The two hybrid key pairs of the device identity: X25519 + ML-KEM-768 for key agreement and
// Ed25519 + ML-DSA-65 for signatures; their byte layouts and the fixed-length secret blobs.
//
// KEM public key (1216): ML-KEM-768 encapsulation key (1184) then the X25519 public key (32).
// KEM secret (96): ML-KEM seed d (32), ML-KEM seed z (32), X25519 secret as drawn (32, unclamped).
// Signature public key (1984): Ed25519 public key (32) then the ML-DSA-65 public key (1952).
// Signature secret (64): Ed25519 seed (32), ML-DSA-65 seed xi (32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "loamstead-rdp-crypto/crypto_error.h"
#include "loamstead-rdp-crypto/secret_array.h"

namespace lm::platform {
class RandomSource;
}

namespace lm::rdp_crypto {

inline constexpr std::size_t kKemPublicKeyBytes = 1216;
inline constexpr std::size_t kKemSecretBytes = 96;
inline constexpr std::size_t kSigPublicKeyBytes = 1984;
inline constexpr std::size_t kSigSecretBytes = 64;

// Wiped to 96 zero bytes when released, wherever it is held.
class HybridKemSecret {
public:
  HybridKemSecret() = default;
  explicit HybridKemSecret(std::span<const std::uint8_t, kKemSecretBytes> bytes) : bytes_(bytes) {}

  std::span<const std::uint8_t, 32> mlkem_seed_d() const { return bytes_.bytes().subspan<0, 32>(); }
  std::span<const std::uint8_t, 32> mlkem_seed_z() const {
    return bytes_.bytes().subspan<32, 32>();
  }
  std::span<const std::uint8_t, 32> x25519_secret() const {
    return bytes_.bytes().subspan<64, 32>();
  }
  std::span<const std::uint8_t, kKemSecretBytes> bytes() const { return bytes_.bytes(); }

  friend bool operator==(const HybridKemSecret&, const HybridKemSecret&) = default;

private:
  SecretArray<kKemSecretBytes> bytes_;
};

// Wiped to 64 zero bytes when released, wherever it is held.
class HybridSigSecret {
public:
  HybridSigSecret() = default;
  explicit HybridSigSecret(std::span<const std::uint8_t, kSigSecretBytes> bytes) : bytes_(bytes) {}

  std::span<const std::uint8_t, 32> ed25519_seed() const { return bytes_.bytes().subspan<0, 32>(); }
  std::span<const std::uint8_t, 32> mldsa_seed() const { return bytes_.bytes().subspan<32, 32>(); }
  std::span<const std::uint8_t, kSigSecretBytes> bytes() const { return bytes_.bytes(); }

  friend bool operator==(const HybridSigSecret&, const HybridSigSecret&) = default;

private:
  SecretArray<kSigSecretBytes> bytes_;
};

struct HybridKemKeypair {
  std::vector<std::uint8_t> public_key; // kKemPublicKeyBytes
  HybridKemSecret secret;
};

struct HybridSigKeypair {
  std::vector<std::uint8_t> public_key; // kSigPublicKeyBytes
  HybridSigSecret secret;
};

// Draws d, z and the X25519 secret (in that order) from `random` and derives the public key.
// OsRng when the source fails; nothing drawn survives a failure.
[[nodiscard]] CryptoResult<HybridKemKeypair> generate_kem_keypair(platform::RandomSource& random);
// Draws the Ed25519 seed and the ML-DSA seed (in that order) and derives the public key.
[[nodiscard]] CryptoResult<HybridSigKeypair> generate_sig_keypair(platform::RandomSource& random);

// The public keys as pure functions of the secrets (what the generators publish).
std::vector<std::uint8_t> kem_public_key(const HybridKemSecret& secret);
std::vector<std::uint8_t> sig_public_key(const HybridSigSecret& secret);

// Exactly 96 / 64 bytes in the layout above. The caller wipes the blob after use.
std::vector<std::uint8_t> kem_secret_to_blob(const HybridKemSecret& secret);
std::vector<std::uint8_t> sig_secret_to_blob(const HybridSigSecret& secret);

// Checks the length only: InvalidKeyEncoding "kem secret blob length mismatch: expected 96,
// got N" (or "sig secret ... expected 64, got N"); any byte values are accepted.
[[nodiscard]] CryptoResult<HybridKemSecret>
kem_secret_from_blob(std::span<const std::uint8_t> blob);
[[nodiscard]] CryptoResult<HybridSigSecret>
sig_secret_from_blob(std::span<const std::uint8_t> blob);

} // namespace lm::rdp_crypto
