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

using platform::kMaxRequestBytes;

// kSync: inline on the calling thread. kFiles: on the file queue (AppHandle::files), one at a
// time in the order of the calls, off the calling thread. kAsync: as an independent task.
enum class CommandMode { kSync, kFiles, kAsync };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  Arm arm;
};

// The command table, in the order of the product's table.
std::span<const CommandEntry> command_table();

// The entry for an exact name (length first, then bytes; case-sensitive), or nullptr.
const CommandEntry* find_command(std::string_view name);

// Runs the command of `entry`: inline (sync), answering call.reply before it returns, or as a
// task on the file queue (files) or the pool (async), answering it from the task. The reply is
// answered exactly once. Called on the UI thread, one call at a time.
void invoke_command(const CommandEntry& entry, Invocation call, AppHandle& app);

// The same with the arguments still as the page's JSON text: read in strict mode where the
// command runs (so a large argument text of a file or asynchronous command is not read on the
// calling thread); text that is not JSON rejects the call. "" is an empty object.
void invoke_command_text(const CommandEntry& entry, Invocation call, std::string args_json,
                         AppHandle& app);

// Looks the call's command up first. True: the call was taken (moved from) and is answered as
// by invoke_command. False: not one of the program's commands; the call and its reply are left
// untouched for the caller, which answers with command_not_found_text().
bool invoke_handler(Invocation& call, AppHandle& app);

} // namespace lm::app
