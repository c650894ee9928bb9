// Creates the three managed states, empty, in their registration order.
#pragma once

#include "src/core/state_map.h"

namespace lm::app {

// SessionRegistry, PairedRootState, AgentRelayState; a type already registered keeps its value.
void create_managed_states(StateMap& states);

} // namespace lm::app
