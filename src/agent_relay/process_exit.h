// Relay threads (worker, jobs, pipe readers) are never joined: they run on while the process
// exits. What they use must not be torn down by exit handlers underneath them, and the tools they
// run must not outlive the program.
#pragma once

#include <chrono>

#include "src/agent_relay/relay_state.h"

namespace lm::agent_relay {

// Keeps OpenSSL from freeing its global state in an exit handler (the worker may be inside a TLS
// read when main returns). Takes effect only as the process's first OpenSSL call, so the set-up
// hook makes it before any command can run. Idempotent; any thread.
void keep_libraries_through_exit();

// How long the program's end waits for the relay: a running tool's group gets SIGTERM within a
// pass of the job's loop, SIGKILL after the runner's grace (2 s), and the wait for its end is as
// long again; a worker drops its connection within one session pass, or once its network wait
// sees the stop.
inline constexpr std::chrono::milliseconds kExitWait{5000};

// The relay's part of the program's end, whatever ends it: stops the worker as agent_relay_stop
// does (its session cancels a running job and drops the connection), ends every running tool as a
// cancellation does and keeps any from starting, and waits at most `bound` for the tools and the
// workers to be gone; a tool group still there then gets SIGKILL. `state` may be null (no relay
// state was made). Any thread; may be called more than once.
void end_relay_for_exit(AgentRelayState* state, std::chrono::milliseconds bound = kExitWait);

} // namespace lm::agent_relay
