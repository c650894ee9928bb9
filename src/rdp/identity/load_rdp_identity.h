// The one road from the remote-desktop commands to the device identity.
#pragma once

#include <string_view>

#include "loamstead-rdp-session/identity/identity_store.h"
#include "loamstead-rdp-session/session_error.h"
#include "platform/platform.h"

namespace lm::rdp {

// The application identifier the identity's account name is formed from.
inline constexpr std::string_view kAppIdentifier = "org.loamstead.app";

// Loads (or, the first time, mints) this machine's identity under the account lock
// "pq-identity-v1:org.loamstead.app" and writes it back before returning. Call it afresh on every
// command: nothing is cached between calls. Blocks (storage, Argon2id, key generation): run it
// on a worker task, never on the UI thread. Every failure is SessionError::Identity, which
// map_session_error turns into the crypto_error command error with the same text.
[[nodiscard]] rdp_session::SessionResult<rdp_session::IdentityStore>
load_rdp_identity(const platform::Platform& services);

} // namespace lm::rdp
