// How the file commands answer the page: their reply text, or the {code, message,
// failure_reason} object of their error.
#pragma once

#include "platform/shell.h"
#include "src/commands/answer.h"
#include "src/commands/error_objects.h"
#include "src/fs/fs_commands.h"
#include "src/fs/fs_error.h"

namespace lm::app {

template <class T> void answer(platform::PageReply& reply, const fs::FsResult<T>& result) {
  if (result) {
    reply.resolve(fs::reply_text(*result));
    return;
  }
  reply.reject(fs_error_object(result.error()));
}

} // namespace lm::app
