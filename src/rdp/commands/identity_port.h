// What the remote-desktop commands use of the device identity: a load (or first mint) under the
// identity store's lock, and read accessors of the loaded identity's public values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "loamstead-rdp-crypto/identity/bundle.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm::rdp {

// A copy of the current identity bundle's public values, with its digest computed from that
// same copy (the digest's failure text when it cannot be computed).
struct BundleSnapshot {
  rdp_crypto::IdentityBundle bundle;
  tl::expected<std::string, std::string> digest_hex;
};

// The loaded identity. Thread rule: any thread; each accessor takes the store's own short lock.
class LoadedIdentity {
public:
  virtual ~LoadedIdentity() = default;
  virtual BundleSnapshot bundle() const = 0;
  // kem_alg_id, sig_alg_id.
  virtual std::pair<std::string, std::string> alg_ids() const = 0;
  // valid_from, valid_until (Unix seconds).
  virtual std::pair<std::uint64_t, std::uint64_t> validity() const = 0;
  // The digest as 64 lowercase hex characters, or "<hash-error>".
  virtual std::string pubkey_hash_hex() const = 0;
};

// Loads the stored identity or mints and stores a new one. A failure is already a command
// error (the crypto_error kind). Thread rule: any worker thread; blocks on the identity lock.
class IdentityPort {
public:
  virtual ~IdentityPort() = default;
  [[nodiscard]] virtual RdpResult<std::shared_ptr<LoadedIdentity>> load() = 0;
};

} // namespace lm::rdp
