// Hands an address to the system's handler for it (browser, mail or telephone program).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lm::platform {

// The longest address handed to a system handler (well below the system's limit for one
// program argument); longer ones are refused before any matching.
inline constexpr std::size_t kMaxUrlBytes = 65536;

// Whether `url` may be handed to a system handler at all, whatever scope admits it:
// kConfinement "Not allowed to open url: ..." for an address over kMaxUrlBytes, one that is not
// UTF-8, one holding a control character or a blank (a handler may read a new line or a space
// as the end of the address and the start of something else), and a mailto address with an
// attachment parameter (mail programs attach the named local file). Pure; any thread.
[[nodiscard]] Result<void> vet_url_for_handler(std::string_view url);

// Thread rule: any thread.
class UrlOpener {
public:
  virtual ~UrlOpener() = default;
  // Starts the system's handler for `url` without a shell (the address is one argument) and
  // returns once it has started. kUnavailable when no handler program can be started.
  [[nodiscard]] virtual Result<void> open_url(const std::string& url) = 0;
};

} // namespace lm::platform
