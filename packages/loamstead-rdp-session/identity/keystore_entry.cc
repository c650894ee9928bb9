#include "loamstead-rdp-session/identity/keystore_entry.h"

#include "base/log.h"
#include "loamstead-rdp-session/identity/identity_file.h"
#include "platform/credential_store.h"

namespace lm::rdp_session {
namespace {

// The store's own failure, split the way the entry steps report it: no store to talk to is an
// "init" failure, anything else belongs to the step that met it.
std::string keystore_failure(const Error& error, std::string_view step) {
  if (error.code == ErrorCode::kUnavailable) return "keyring init: " + error.message;
  return std::string(step) + error.message;
}

constexpr std::string_view kNoStore = "keyring init: no credential store in this host";

} // namespace

SessionResult<std::optional<PersistedIdentity>>
keystore_read_identity(const platform::Platform& services, std::string_view account) {
  using Out = std::optional<PersistedIdentity>;
  if (services.credentials == nullptr) return identity_failure(std::string(kNoStore));
  auto entry = services.credentials->get(kKeystoreService, account);
  if (!entry) return identity_failure(keystore_failure(entry.error(), "keyring read: "));
  if (!*entry) return Out{};
  auto identity = persisted_identity_from_json_text((*entry)->view());
  if (!identity) return identity_failure("keyring decode: " + identity.error().message);
  return Out{std::move(*identity)};
}

SessionResult<void> store_identity(const platform::Platform& services, std::string_view account,
                                   const PersistedIdentity& identity, FallbackKeyMemo* memo) {
  std::string keystore_error;
  if (services.credentials == nullptr) {
    keystore_error = kNoStore;
  } else {
    Secret text = persisted_identity_to_json(identity);
    auto put = services.credentials->put(kKeystoreService, account, text.view());
    if (put) {
      auto copied = encrypt_identity_file(services, account, identity, memo);
      if (!copied) {
        // The entry holds the identity; the file copy is the fallback for a later store outage,
        // so its loss is worth a warning even though the write as a whole succeeded.
        log::warn(kIdentityLogTarget,
                  {{"message", "rdp identity: file copy failed after keystore write"},
                   {"error", copied.error().display()}});
      }
      return {};
    }
    keystore_error = keystore_failure(put.error(), "keyring write: ");
  }
  SessionError e = SessionError::identity(std::move(keystore_error));
  log::warn(kIdentityLogTarget,
            {{"message", "rdp identity: keystore write failed; using file only"},
             {"error", e.display()}});
  LM_TRY(encrypt_identity_file(services, account, identity, memo), "identity persistence");
  return {};
}

SessionResult<void> keystore_delete_identity(const platform::Platform& services,
                                             std::string_view account) {
  if (services.credentials == nullptr) return identity_failure(std::string(kNoStore));
  auto erased = services.credentials->erase(kKeystoreService, account);
  if (!erased) return identity_failure(keystore_failure(erased.error(), "keyring delete: "));
  return {};
}

} // namespace lm::rdp_session
