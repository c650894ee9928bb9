#include "src/rdp/identity/load_rdp_identity.h"

namespace lm::rdp {

rdp_session::SessionResult<rdp_session::IdentityStore>
load_rdp_identity(const platform::Platform& services) {
  return rdp_session::IdentityStore::load_or_mint(kAppIdentifier, services);
}

} // namespace lm::rdp
