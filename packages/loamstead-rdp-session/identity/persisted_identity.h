// The stored form of the device identity (the credential-store value and the plaintext of the
// identity file): current bundle, chain, both secret blobs in base64, and the rotation history.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "loamstead-rdp-crypto/hybrid_keys.h"
#include "loamstead-rdp-crypto/identity/bundle.h"
#include "loamstead-rdp-session/session_error.h"

namespace lm::rdp_session {

inline constexpr std::uint32_t kPersistedIdentityVersion = 2;

struct RotationHistoryEntry {
  std::uint32_t chain_index = 0;
  std::string hash_hex;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_until = 0;
  std::vector<std::uint8_t> public_key_sig;

  friend bool operator==(const RotationHistoryEntry&, const RotationHistoryEntry&) = default;
};

// The two base64 texts are private keys in the clear: they are wiped when the record goes.
struct PersistedIdentity {
  std::uint32_t v = kPersistedIdentityVersion;
  rdp_crypto::IdentityBundle bundle;
  std::vector<rdp_crypto::IdentityBundle> chain;
  std::string kem_sk_b64;
  std::string sig_sk_b64;
  std::vector<RotationHistoryEntry> rotation_history;

  PersistedIdentity() = default;
  PersistedIdentity(const PersistedIdentity&) = default;
  PersistedIdentity(PersistedIdentity&&) = default;
  PersistedIdentity& operator=(const PersistedIdentity&) = default;
  PersistedIdentity& operator=(PersistedIdentity&&) = default;
  ~PersistedIdentity();

  friend bool operator==(const PersistedIdentity&, const PersistedIdentity&) = default;
};

// v 2, base64 of both blobs (the raw blobs wiped), copies of bundle and chain, history rebuilt.
PersistedIdentity to_persisted_identity(const rdp_crypto::IdentityBundle& bundle,
                                        std::span<const rdp_crypto::IdentityBundle> chain,
                                        const rdp_crypto::HybridKemSecret& kem_secret,
                                        const rdp_crypto::HybridSigSecret& sig_secret);

// One entry per chain element whose fingerprint can be computed; positions keep counting over an
// element that cannot, leaving a gap.
std::vector<RotationHistoryEntry>
build_rotation_history(std::span<const rdp_crypto::IdentityBundle> chain);
[[nodiscard]] SessionResult<RotationHistoryEntry>
rotation_entry_from_bundle(const rdp_crypto::IdentityBundle& bundle, std::uint32_t chain_index);

// Compact JSON, members in declaration order, all always present. Returned in a wiping holder.
Secret persisted_identity_to_json(const PersistedIdentity& identity);

// One JSON value (object or array form) and nothing but whitespace after it. bundle and chain
// are required; absent v reads as 1, absent secrets as empty text, absent history as empty.
// Nothing beyond syntax and types is checked. The reader's copies of the secret texts are wiped.
[[nodiscard]] Result<PersistedIdentity> persisted_identity_from_json_text(std::string_view text);
[[nodiscard]] Result<PersistedIdentity>
persisted_identity_from_json_bytes(std::span<const std::uint8_t> bytes);

} // namespace lm::rdp_session
