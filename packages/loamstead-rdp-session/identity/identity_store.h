// The identity store: loads this machine's remote-desktop identity (credential-store entry,
// else the encrypted file) or mints one, under a per-account lock, writes it back, and hands out
// a handle whose accessors read the current bundle.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loamstead-rdp-crypto/hybrid_keys.h"
#include "loamstead-rdp-crypto/identity/bundle.h"
#include "loamstead-rdp-session/session_error.h"
#include "platform/platform.h"

namespace lm::rdp_session {

class FallbackKeyMemo; // identity_file.h

inline constexpr std::string_view kAccountBaseName = "pq-identity-v1";
inline constexpr std::uint64_t kIdentityValiditySecs = 63'072'000; // 730 days
inline constexpr std::string_view kHashErrorPlaceholder = "<hash-error>";

// The identity as held in memory. Invariant after a load or mint: chain not empty, its last
// element equal to bundle. The secrets wipe themselves when released.
struct IdentityState {
  rdp_crypto::IdentityBundle bundle;
  std::vector<rdp_crypto::IdentityBundle> chain;
  rdp_crypto::HybridKemSecret kem_secret;
  rdp_crypto::HybridSigSecret sig_secret;
};

// "pq-identity-v1", or "pq-identity-v1:" + the application identifier when it is not empty.
std::string keystore_account_name(std::string_view app_id);

// The process-wide lock of an account (created on first use, never removed).
std::shared_ptr<std::mutex> account_lock(std::string_view account);

// Two fresh key pairs from the random source and a bundle valid from now (whole seconds, 0
// before the epoch) for 730 days. "keygen kem: ", "keygen sig: " + the crypto error.
[[nodiscard]] SessionResult<IdentityState> mint_identity(const platform::Platform& services);

// Whether the chain tail is absent or differs from `bundle` in any of the eight fields.
bool identity_bundle_ne(const rdp_crypto::IdentityBundle* tail,
                        const rdp_crypto::IdentityBundle& bundle);

// A handle on one load's identity state, shared by its copies. Thread rule: any thread; the
// accessors take the state's short lock (std::mutex does not poison).
class IdentityStore {
public:
  // The whole load under the account's lock: credential store, else file, else mint; then
  // persist. Every failure is an identity SessionError. `services` must outlive the handle.
  [[nodiscard]] static SessionResult<IdentityStore>
  load_or_mint(std::string_view app_id, const platform::Platform& services);

  // Writes the current identity to the credential store and the file (see store_identity).
  [[nodiscard]] SessionResult<void> persist() const;

  rdp_crypto::IdentityBundle bundle() const;
  // The fingerprint of the current bundle, or "<hash-error>" when it cannot be computed.
  std::string pubkey_hash_hex() const;
  // (valid_from, valid_until), Unix seconds.
  std::pair<std::uint64_t, std::uint64_t> validity() const;
  // (kem_alg_id, sig_alg_id).
  std::pair<std::string, std::string> alg_ids() const;
  const std::string& account() const { return account_; }

private:
  // persist, sealing the file under the load's key memo.
  [[nodiscard]] SessionResult<void> persist(FallbackKeyMemo* keys) const;

  struct Shared {
    mutable std::mutex lock;
    IdentityState state;
  };
  IdentityStore(std::string account, std::shared_ptr<Shared> shared,
                const platform::Platform& services)
      : account_(std::move(account)), shared_(std::move(shared)), services_(services) {}

  std::string account_;
  std::shared_ptr<Shared> shared_;
  platform::Platform services_;
};

} // namespace lm::rdp_session
