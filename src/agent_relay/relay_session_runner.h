// The relay session as the program runs it: the session state machine over the relay WebSocket,
// with jobs run by this process's tool runner.
#pragma once

#include "lm-core/assistant/protocol/relay_loop.h"

namespace lm::relay {

// The session runner of every worker that was not given another one. Its tool runner lives for
// the rest of the process, so job threads never outlast what they use.
assistant::SessionRunner process_session_runner();

}  // namespace lm::relay
