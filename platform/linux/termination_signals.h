// The signals that ask a program to end (SIGTERM, SIGINT, SIGHUP), turned into a call on a thread
// of its own, so the program can put its children away before it ends.
#pragma once

#include <functional>

#include "base/result.h"

namespace lm::platform {

// From now on SIGTERM, SIGINT and SIGHUP no longer end the process at once: the first of them
// calls `on_signal` with its number on a watcher thread (later ones are ignored while it runs).
// `on_signal` should end the process, for instance with end_as_signalled. Call it once, from the
// main thread; processes started afterwards get the default dispositions back (posix_spawn with
// POSIX_SPAWN_SETSIGDEF, or exec, which resets caught signals).
[[nodiscard]] Result<void> watch_termination_signals(std::function<void(int signal)> on_signal);

// Ends the process as `signal` would have without the watcher (its default action), so that
// whoever waits for it sees the signal.
[[noreturn]] void end_as_signalled(int signal);

} // namespace lm::platform
