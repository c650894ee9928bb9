// The credential store: secret text entries keyed by (service, account).
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace lm::platform {

// Thread rule: every member may be called from any thread; implementations serialise internally.
class CredentialStore {
public:
  virtual ~CredentialStore() = default;
  // The entry's secret, or nullopt when there is no entry. kUnavailable when no store runs.
  [[nodiscard]] virtual Result<std::optional<Secret>> get(std::string_view service,
                                                          std::string_view account) = 0;
  // Creates or replaces the entry.
  [[nodiscard]] virtual Result<void> put(std::string_view service, std::string_view account,
                                         std::string_view secret) = 0;
  // Removes the entry; true when one existed.
  [[nodiscard]] virtual Result<bool> erase(std::string_view service, std::string_view account) = 0;
  // Opens ahead what the first call would open (a connection to the store), so that call does not
  // wait for it. Reads no entry, asks the user nothing and reports nothing: a store that cannot be
  // reached says so at the first call. Nothing by default.
  virtual void prepare() {}
};

} // namespace lm::platform
