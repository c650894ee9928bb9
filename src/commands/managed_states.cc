#include "src/commands/managed_states.h"

#include "src/agent_relay/process_exit.h"
#include "src/agent_relay/relay_state.h"
#include "src/fs/paired_root.h"
#include "src/rdp/session_registry.h"

namespace lm::app {

void create_managed_states(StateMap& states) {
  // The relay's threads outlive main; this must come before anything else uses OpenSSL (run()
  // makes the same call first, as it starts pool tasks before the setup hook).
  agent_relay::keep_libraries_through_exit();
  states.manage(std::make_shared<rdp::SessionRegistry>());
  states.manage(std::make_shared<fs::PairedRootState>());
  states.manage(std::make_shared<agent_relay::AgentRelayState>());
}

} // namespace lm::app
