// The one shape of every arm that takes arguments: its table (src/core/page_args.h) reads the
// call's arguments in strict mode, and its body runs on them.
#pragma once

#include "src/commands/invocation.h"
#include "src/core/app_handle.h"
#include "src/core/page_args.h"

namespace lm::app {

// Reads the call's arguments with `table` (a strict page_args::Table) and runs `body` on them (a
// function of the arguments, which may move from them). When reading fails, the call is rejected
// with the reader's error as plain text and `body` does not run.
template <class Table, class Body>
void with_args(Invocation& call, AppHandle& app, const Table& table, Body&& body) {
  static_assert(Table::kMode == page_args::Mode::kStrict, "a command reads its arguments strictly");
  auto args = table.read(call.command, call.args, app);
  if (!args) {
    call.reply.reject_text(args.error().message);
    return;
  }
  body(*args);
}

} // namespace lm::app
