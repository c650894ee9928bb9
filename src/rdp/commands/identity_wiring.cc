#include "src/rdp/commands/identity_wiring.h"

#include "loamstead-rdp-session/identity/pubkey_hash.h"
#include "src/rdp/commands/session_error_map.h"
#include "src/rdp/identity/load_rdp_identity.h"

namespace lm::rdp {
namespace {

class StoreIdentity final : public LoadedIdentity {
public:
  explicit StoreIdentity(rdp_session::IdentityStore store) : store_(std::move(store)) {}

  BundleSnapshot bundle() const override {
    BundleSnapshot out;
    out.bundle = store_.bundle();
    auto digest = rdp_session::bundle_pubkey_hash_hex(out.bundle);
    if (digest) {
      out.digest_hex = std::move(*digest);
    } else {
      out.digest_hex = tl::unexpected(digest.error().display());
    }
    return out;
  }
  std::pair<std::string, std::string> alg_ids() const override { return store_.alg_ids(); }
  std::pair<std::uint64_t, std::uint64_t> validity() const override { return store_.validity(); }
  std::string pubkey_hash_hex() const override { return store_.pubkey_hash_hex(); }

private:
  rdp_session::IdentityStore store_;
};

class StorePort final : public IdentityPort {
public:
  explicit StorePort(platform::Platform& services) : services_(services) {}
  [[nodiscard]] RdpResult<std::shared_ptr<LoadedIdentity>> load() override {
    auto store = load_rdp_identity(services_);
    if (!store) return tl::unexpected(map_session_error(std::move(store).error()));
    return std::make_shared<StoreIdentity>(std::move(*store));
  }

private:
  platform::Platform& services_;
};

} // namespace

std::unique_ptr<IdentityPort> make_identity_port(platform::Platform& services) {
  return std::make_unique<StorePort>(services);
}

} // namespace lm::rdp
