// The command dispatcher: matches a page call's name against the program's commands and runs
// the command inline (synchronous commands), on the file queue (the file commands) or as a task
// on the pool (asynchronous ones).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "src/commands/arms.h"
#include "src/commands/invocation.h"
#include "src/core/app_handle.h"

namespace lm::app {

using platform::kMaxRequestBytes;

// kSync: inline on the calling thread. kFiles: on the file queue (AppHandle::files), one at a
// time in the order of the calls, off the calling thread. kKeys: the same on the key queue
// (AppHandle::keys). kAsync: as an independent task.
enum class CommandMode { kSync, kFiles, kKeys, kAsync };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  Arm arm;
};

// The command table, in the order of the product's table.
std::span<const CommandEntry> command_table();

// The shortest and the longest name of a table: a name outside them is refused unread.
struct NameBounds {
  std::size_t min_bytes = 0;
  std::size_t max_bytes = 0;
};

constexpr NameBounds name_bounds(std::span<const CommandEntry> table) {
  if (table.empty()) return {};
  NameBounds b{table.front().name.size(), table.front().name.size()};
  for (const CommandEntry& entry : table) {
    if (entry.name.size() < b.min_bytes) b.min_bytes = entry.name.size();
    if (entry.name.size() > b.max_bytes) b.max_bytes = entry.name.size();
  }
  return b;
}

// The entry of `table` for an exact name (length first, then bytes; case-sensitive), or nullptr.
// `bounds` must be name_bounds(table).
constexpr const CommandEntry* find_in_table(std::span<const CommandEntry> table, NameBounds bounds,
                                            std::string_view name) {
  if (name.size() < bounds.min_bytes || name.size() > bounds.max_bytes) return nullptr;
  for (const CommandEntry& entry : table) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

// The entry for an exact name (length first, then bytes; case-sensitive), or nullptr.
const CommandEntry* find_command(std::string_view name);

// The entry of a page call, the shell's command handler: looks the call's command up before
// anything of it is read. True: the call was taken (moved from) and its command runs inline
// (sync), answering call.reply before this returns, or as a task on the file queue (files) or
// the pool (async), answering it from the task; the reply is answered exactly once. The
// arguments, the page's JSON text, are read in strict mode where the command runs (so a large
// argument text of a file or asynchronous command is not read on the calling thread); text that
// is not JSON rejects the call, and "" is an empty object. False: not one of the program's
// commands; the call and its reply are left untouched for the shell, which answers with
// command_not_found_text(). Called on the UI thread, one call at a time.
bool dispatch_page_call(platform::PageCall& call, AppHandle& app);

// Runs the command of `entry` for a call whose arguments are already read, as dispatch_page_call
// runs it: for lm-invoke, whose request line is one JSON document with the arguments inside.
void invoke_command(const CommandEntry& entry, Invocation call, AppHandle& app);

} // namespace lm::app
