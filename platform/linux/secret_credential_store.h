// The credential store on the Secret Service (libsecret over the session D-Bus): one item per
// (service, account) in the user's default keyring.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace lm::platform {

// Every call first finds the default keyring. A locked one is handed to the Secret Service to
// unlock, which asks the user for its password with a prompt of its own; the call waits for the
// answer (at most `prompt_timeout`, after which the prompt is dismissed) and goes on once the
// keyring is unlocked. When the user declines, the call fails with kUnavailable and words that
// say what to do, and for `quiet_after_decline` calls fail so at once rather than ask again (one
// command that reads and then writes asks once). A missing Secret Service or session bus is
// kUnavailable too, in words that name what is missing and how to get it. Items are searched and
// written in the default keyring only. Thread rule: any thread; calls are serialised, so at most
// one prompt is up at a time.
class SecretCredentialStore final : public CredentialStore {
public:
  struct Options {
    std::chrono::milliseconds prompt_timeout{std::chrono::minutes(2)};
    std::chrono::milliseconds quiet_after_decline{std::chrono::seconds(15)};
  };
  SecretCredentialStore() = default;
  explicit SecretCredentialStore(Options options) : options_(options) {}

  [[nodiscard]] Result<std::optional<Secret>> get(std::string_view service,
                                                  std::string_view account) override;
  [[nodiscard]] Result<void> put(std::string_view service, std::string_view account,
                                 std::string_view secret) override;
  [[nodiscard]] Result<bool> erase(std::string_view service, std::string_view account) override;
  // Connects to the Secret Service and opens its encrypted session, then looks the default
  // keyring up (locked or not; nothing is unlocked).
  void prepare() override;

private:
  struct Collection;
  [[nodiscard]] Result<Collection> unlocked_default_collection(bool with_object);

  Options options_;
  std::mutex mutex_;
  // When the user last declined to unlock the keyring (or left the prompt unanswered), and why.
  std::optional<std::chrono::steady_clock::time_point> declined_at_;
  std::string declined_text_;
};

} // namespace lm::platform
