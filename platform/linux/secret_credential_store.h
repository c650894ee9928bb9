// The credential store on the Secret Service (libsecret over the session D-Bus): one item per
// (service, account) in the user's default keyring.
#pragma once

#include <mutex>

#include "platform/credential_store.h"

namespace lm::platform {

// Every call first checks that the default keyring exists and is unlocked, and fails with
// kUnavailable ("credential store: ...") when it is not, so no call ever waits on an unlock
// prompt. Items are searched and written in the default keyring only. Thread rule: any thread;
// calls are serialised.
class SecretCredentialStore final : public CredentialStore {
public:
  [[nodiscard]] Result<std::optional<Secret>> get(std::string_view service,
                                                  std::string_view account) override;
  [[nodiscard]] Result<void> put(std::string_view service, std::string_view account,
                                 std::string_view secret) override;
  [[nodiscard]] Result<bool> erase(std::string_view service, std::string_view account) override;

private:
  std::mutex mutex_;
};

} // namespace lm::platform
