// Hands an address to the system's handler for it (browser, mail or telephone program).
#pragma once

#include <string>

#include "base/result.h"

namespace lm::platform {

// Thread rule: any thread.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Starts the system's handler for `url` without a shell (the address is one argument) and
  // returns once it has started. kUnavailable when no handler program can be started.
  [[nodiscard]] virtual Result<void> open_url(const std::string& url) = 0;
};

}  // namespace lm::platform
