// The device identity the remote-desktop commands load, through the platform's services.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "src/rdp/commands/identity_port.h"

namespace lm::rdp {

// The identity store of this program, bound to the platform services (which outlive the port).
std::unique_ptr<IdentityPort> make_identity_port(platform::Platform& services);

} // namespace lm::rdp
