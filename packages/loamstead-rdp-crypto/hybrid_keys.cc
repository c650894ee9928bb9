#include "loamstead-rdp-crypto/hybrid_keys.h"

#include <sodium.h>

#include "loamstead-rdp-crypto/pq/ml_dsa_65.h"
#include "loamstead-rdp-crypto/pq/ml_kem_768.h"
#include "platform/random_source.h"

namespace lm::rdp_crypto {
namespace {

static_assert(kKemPublicKeyBytes ==
              pq::kMlKem768EncapsKeyBytes + crypto_scalarmult_curve25519_BYTES);
static_assert(kSigPublicKeyBytes ==
              crypto_sign_ed25519_PUBLICKEYBYTES + pq::kMlDsa65PublicKeyBytes);
static_assert(crypto_sign_ed25519_SEEDBYTES == 32 &&
              crypto_scalarmult_curve25519_SCALARBYTES == 32);

// sodium_init is idempotent and thread-safe; it selects the fastest implementations.
void ensure_sodium() {
  [[maybe_unused]] static const int ready = sodium_init();
}

CryptoError rng_failure() {
  return CryptoError::plain(CryptoError::Kind::kOsRng);
}

} // namespace

std::vector<std::uint8_t> kem_public_key(const HybridKemSecret& secret) {
  ensure_sodium();
  std::vector<std::uint8_t> pk(kKemPublicKeyBytes);
  SecretArray<pq::kMlKem768DecapsKeyBytes> dk;
  pq::ml_kem_768_keygen(
      secret.mlkem_seed_d(), secret.mlkem_seed_z(),
      std::span<std::uint8_t, pq::kMlKem768EncapsKeyBytes>(pk.data(), pq::kMlKem768EncapsKeyBytes),
      dk.mutable_bytes());
  // crypto_scalarmult_curve25519_base clamps its own copy of the scalar, as RFC 7748 prescribes;
  // the stored secret keeps the bytes as drawn.
  crypto_scalarmult_curve25519_base(pk.data() + pq::kMlKem768EncapsKeyBytes,
                                    secret.x25519_secret().data());
  return pk;
}

std::vector<std::uint8_t> sig_public_key(const HybridSigSecret& secret) {
  ensure_sodium();
  std::vector<std::uint8_t> pk(kSigPublicKeyBytes);
  SecretArray<crypto_sign_ed25519_SECRETKEYBYTES> signing_key; // seed || public key
  crypto_sign_ed25519_seed_keypair(pk.data(), signing_key.data(), secret.ed25519_seed().data());
  SecretArray<pq::kMlDsa65SecretKeyBytes> sk;
  pq::ml_dsa_65_keygen(
      secret.mldsa_seed(),
      std::span<std::uint8_t, pq::kMlDsa65PublicKeyBytes>(
          pk.data() + crypto_sign_ed25519_PUBLICKEYBYTES, pq::kMlDsa65PublicKeyBytes),
      sk.mutable_bytes());
  return pk;
}

CryptoResult<HybridKemKeypair> generate_kem_keypair(platform::RandomSource& random) {
  SecretArray<kKemSecretBytes> drawn;
  // d, then z, then the X25519 secret: one draw each, in this order.
  for (std::size_t offset : {0U, 32U, 64U}) {
    if (!random.fill(drawn.mutable_bytes().subspan(offset, 32)))
      return tl::unexpected(rng_failure());
  }
  HybridKemKeypair pair{{}, HybridKemSecret(drawn.bytes())};
  pair.public_key = kem_public_key(pair.secret);
  return pair;
}

CryptoResult<HybridSigKeypair> generate_sig_keypair(platform::RandomSource& random) {
  SecretArray<kSigSecretBytes> drawn;
  for (std::size_t offset : {0U, 32U}) {
    if (!random.fill(drawn.mutable_bytes().subspan(offset, 32)))
      return tl::unexpected(rng_failure());
  }
  HybridSigKeypair pair{{}, HybridSigSecret(drawn.bytes())};
  pair.public_key = sig_public_key(pair.secret);
  return pair;
}

std::vector<std::uint8_t> kem_secret_to_blob(const HybridKemSecret& secret) {
  return {secret.bytes().begin(), secret.bytes().end()};
}

std::vector<std::uint8_t> sig_secret_to_blob(const HybridSigSecret& secret) {
  return {secret.bytes().begin(), secret.bytes().end()};
}

CryptoResult<HybridKemSecret> kem_secret_from_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() != kKemSecretBytes) {
    return tl::unexpected(CryptoError::invalid_key_encoding(
        "kem secret blob length mismatch: expected 96, got " + std::to_string(blob.size())));
  }
  return HybridKemSecret(blob.first<kKemSecretBytes>());
}

CryptoResult<HybridSigSecret> sig_secret_from_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() != kSigSecretBytes) {
    return tl::unexpected(CryptoError::invalid_key_encoding(
        "sig secret blob length mismatch: expected 64, got " + std::to_string(blob.size())));
  }
  return HybridSigSecret(blob.first<kSigSecretBytes>());
}

} // namespace lm::rdp_crypto
