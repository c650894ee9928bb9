// The redaction without its shortcuts: every rule and number pass searches the whole text. Gives
// exactly what redact_text gives, only slower; tests hold the two against each other.
#pragma once

#include <string_view>

#include "loamstead-pty-core/redact.h"

namespace lm::pty_core::internal {

Redaction redact_text_ungated(std::string_view text);

} // namespace lm::pty_core::internal
