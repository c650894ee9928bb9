// Relay threads (worker, jobs, pipe readers) are never joined: they run on while the process
// exits. What they use must not be torn down by exit handlers underneath them.
#pragma once

namespace lm::agent_relay {

// Keeps OpenSSL from freeing its global state in an exit handler (the worker may be inside a TLS
// read when main returns). Takes effect only as the process's first OpenSSL call, so the set-up
// hook makes it before any command can run. Idempotent; any thread.
void keep_libraries_through_exit();

} // namespace lm::agent_relay
