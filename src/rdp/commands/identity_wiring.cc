#include "src/rdp/commands/identity_wiring.h"

namespace lm::rdp {
namespace {

class UnavailableIdentity final : public IdentityPort {
public:
  RdpResult<std::shared_ptr<LoadedIdentity>> load() override {
    return tl::unexpected(RdpCommandError::crypto("identity store is not available in this build"));
  }
};

} // namespace

std::unique_ptr<IdentityPort> make_identity_port(app::AppHandle &) {
  return std::make_unique<UnavailableIdentity>();
}

} // namespace lm::rdp
