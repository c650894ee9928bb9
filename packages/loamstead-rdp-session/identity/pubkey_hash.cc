#include "loamstead-rdp-session/identity/pubkey_hash.h"

namespace lm::rdp_session {

SessionResult<std::string> bundle_pubkey_hash_hex(const rdp_crypto::IdentityBundle& bundle) {
  auto digest = bundle.digest();
  if (!digest) return identity_failure("hash: " + digest.error().display());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t b : *digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

}  // namespace lm::rdp_session
