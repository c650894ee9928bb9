// The device's public-key fingerprint: the bundle digest as 64 lowercase hex characters.
#pragma once

#include <string>

#include "loamstead-rdp-crypto/identity/bundle.h"
#include "loamstead-rdp-session/session_error.h"

namespace lm::rdp_session {

// The fingerprint, or an identity error "hash: " + the digest failure ("hash: serialization
// failure" for a bundle whose encoding exceeds 16384 bytes). Pure; any thread.
[[nodiscard]] SessionResult<std::string>
bundle_pubkey_hash_hex(const rdp_crypto::IdentityBundle& bundle);

} // namespace lm::rdp_session
