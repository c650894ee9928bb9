// How the remote-desktop commands answer the page: their value, or the {code, hint, message}
// object of their error.
#pragma once

#include <string>

#include "platform/shell.h"
#include "src/commands/answer.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm::app {

void answer(platform::PageReply& reply, const rdp::RdpResult<std::string>& result);
void answer(platform::PageReply& reply, const rdp::RdpResult<void>& result);

} // namespace lm::app
