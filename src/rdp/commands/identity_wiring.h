// The device identity the remote-desktop commands load, for the shell's application handle.
#pragma once

#include <memory>

#include "src/commands/app_handle.h"
#include "src/rdp/commands/identity_port.h"

namespace lm::rdp {

// The identity store of this program, bound to the application handle's platform services.
std::unique_ptr<IdentityPort> make_identity_port(app::AppHandle& app);

} // namespace lm::rdp
