// The command dispatcher: matches a page call's name against the program's 29 commands and runs
// the command inline (synchronous commands) or as a task on the pool (asynchronous ones).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "src/commands/app_handle.h"
#include "src/commands/arms.h"
#include "src/commands/invocation.h"

namespace lm::app {

// The largest text of one call that a front end reads (command name and arguments together):
// the largest write (8 MiB, as base64 in its JSON) with room to spare. A front end refuses a
// longer call before it parses any of it.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{16} << 20;

enum class CommandMode { kSync, kAsync };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  Arm arm;
};

// The command table, in the order of the product's table.
std::span<const CommandEntry> command_table();

// The entry for an exact name (length first, then bytes; case-sensitive), or nullptr.
const CommandEntry* find_command(std::string_view name);

// True when the name is one of the program's commands: the invocation is consumed and its
// responder is (sync) or will be (async) answered exactly once. False: the invocation was
// dropped unanswered and the caller answers with command_not_found_text(). Called on the UI
// thread, one call at a time.
bool invoke_handler(Invocation call, AppHandle& app);

}  // namespace lm::app
