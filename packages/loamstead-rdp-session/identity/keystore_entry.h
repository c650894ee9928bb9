// The credential-store entry of the device identity: service "loamstead-rdp", the account name
// as user, the compact JSON of the persisted identity as value; the encrypted file is its copy.
#pragma once

#include <optional>
#include <string_view>

#include "loamstead-rdp-session/identity/persisted_identity.h"
#include "loamstead-rdp-session/session_error.h"
#include "platform/platform.h"

namespace lm::rdp_session {

class FallbackKeyMemo; // identity_file.h

inline constexpr std::string_view kKeystoreService = "loamstead-rdp";
inline constexpr std::string_view kIdentityLogTarget = "loamstead_rdp_session::identity";

// nullopt when the store has no entry. "keyring init: " (no store in this host, or none running),
// "keyring read: ", "keyring decode: " (an entry that is not a persisted identity).
[[nodiscard]] SessionResult<std::optional<PersistedIdentity>>
keystore_read_identity(const platform::Platform& services, std::string_view account);

// Writes the entry, then the encrypted file. Fails only when both fail: "identity persistence: "
// + the file failure's display text. A failed entry write is logged (WARN) and the file alone
// holds the identity; a failed file copy after a good entry write is logged too. The file's key
// comes through `memo` when one is given (see FallbackKeyMemo).
[[nodiscard]] SessionResult<void> store_identity(const platform::Platform& services,
                                                 std::string_view account,
                                                 const PersistedIdentity& identity,
                                                 FallbackKeyMemo* memo = nullptr);

// Removes the entry; a missing entry counts as deleted. "keyring init: ", "keyring delete: ".
[[nodiscard]] SessionResult<void> keystore_delete_identity(const platform::Platform& services,
                                                           std::string_view account);

} // namespace lm::rdp_session
