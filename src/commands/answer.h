// How an arm answers the page: a success value as its JSON text ("null" for none), a failure as
// its message in plain text. The areas whose failures are page error objects answer through
// their own header (answer_fs.h, answer_rdp.h), so an area's header reaches only its own arms.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/shell.h"

namespace lm::app {

// A JSON text value, or the error's message as plain text.
void answer(platform::PageReply& reply, const Result<std::string>& json_text);
// null, or the error's message as plain text.
void answer(platform::PageReply& reply, const Result<void>& result);

} // namespace lm::app
