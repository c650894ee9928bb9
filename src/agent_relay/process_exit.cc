#include "src/agent_relay/process_exit.h"

#include <thread>

#include <openssl/crypto.h>

#include "lm-relay/running_tools.h"
#include "src/agent_relay/relay_commands.h"

namespace lm::agent_relay {

void keep_libraries_through_exit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

void end_relay_for_exit(AgentRelayState* state, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (state != nullptr) {
    // Also when the state is poisoned: stopping only sets the worker's flag.
    std::lock_guard guard(state->lock);
    stop_agent_relay_handle(state->handle);
  }
  (void)relay::RunningTools::process().end_all(deadline);
  if (state == nullptr) return;
  // The workers drop their connections as they end.
  while (state->workers->live() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace lm::agent_relay
