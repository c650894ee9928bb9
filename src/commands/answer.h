// How an arm answers the page, one overload per result family: a success value as its JSON text
// ("null" for none), a failure as its page error (plain text, the {code, message,
// failure_reason} object of the file commands, or the {code, hint, message} object of the
// remote-desktop commands).
#pragma once

#include <string>

#include "base/result.h"
#include "platform/shell.h"
#include "src/commands/error_objects.h"
#include "src/fs/fs_commands.h"
#include "src/fs/fs_error.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm::app {

// A JSON text value, or the error's message as plain text.
void answer(platform::PageReply& reply, const Result<std::string>& json_text);
// null, or the error's message as plain text.
void answer(platform::PageReply& reply, const Result<void>& result);

// The remote-desktop commands: their value, or their page error object.
void answer(platform::PageReply& reply, const rdp::RdpResult<std::string>& result);
void answer(platform::PageReply& reply, const rdp::RdpResult<void>& result);

// The file commands: their reply text, or their page error object.
template <class T> void answer(platform::PageReply& reply, const fs::FsResult<T>& result) {
  if (result) {
    reply.resolve(fs::reply_text(*result));
    return;
  }
  reply.reject(fs_error_object(result.error()));
}

} // namespace lm::app
