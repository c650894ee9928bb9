#include "loamstead-rdp-session/identity/pubkey_hash.h"

#include "base/hex.h"

namespace lm::rdp_session {

SessionResult<std::string> bundle_pubkey_hash_hex(const rdp_crypto::IdentityBundle& bundle) {
  auto digest = bundle.digest();
  if (!digest) return identity_failure("hash: " + digest.error().display());
  return to_hex_lower(*digest);
}

} // namespace lm::rdp_session
