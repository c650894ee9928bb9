// The relay session as the program runs it: the session state machine over the relay WebSocket,
// with jobs run by this process's tool runner.
#pragma once

#include "lm-relay/relay_loop.h"
#include "platform/clock.h"
#include "platform/process_launcher.h"

namespace lm::agent_relay {

// The session runner of every worker that was not given another one: jobs are started through
// `launcher`, which must live for the rest of the process (job threads are never joined).
relay::SessionRunner process_session_runner(platform::ProcessLauncher& launcher,
                                            platform::Clock& job_clock);

} // namespace lm::agent_relay
