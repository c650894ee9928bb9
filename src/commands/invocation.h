// One page call of a command: name, arguments, calling window and the page reply, answered once.
#pragma once

#include <string>

#include "base/json/json.h"
#include "platform/shell.h"

namespace lm::app {

struct AppHandle;

// NOLINTNEXTLINE(bugprone-exception-escape): json::Value's destructor allocates; ours never throw.
struct Invocation {
  std::string command;
  json::Value args;          // the page's argument value (normally an object)
  std::string window_label;  // the calling window ("main", "hoist-…"; empty for headless)
  platform::PageReply reply; // the one-shot answer channel; may be answered from any thread
};

} // namespace lm::app
