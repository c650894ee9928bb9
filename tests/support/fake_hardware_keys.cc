#include "tests/support/fake_hardware_keys.h"

#include <cstring>

namespace lm::test {
namespace {

class FakeKey final : public platform::HardwareKey {
public:
  explicit FakeKey(FakeHardwareKeyStore& store) : store_(store), live_(store.live_keys) {
    ++*live_;
  }
  ~FakeKey() override { --*live_; }

  Result<platform::HardwarePublicKey> public_key() override {
    if (store_.export_error) return tl::unexpected<Error>(*store_.export_error);
    return store_.public_key;
  }
  Result<platform::HardwareSignature> sign_p256(std::span<const std::uint8_t, 32> digest) override {
    std::array<std::uint8_t, 32> copy{};
    std::memcpy(copy.data(), digest.data(), copy.size());
    store_.signed_digests.push_back(copy);
    if (store_.sign_error) return tl::unexpected<Error>(*store_.sign_error);
    return store_.signature;
  }

private:
  FakeHardwareKeyStore& store_;
  std::shared_ptr<int> live_;
};

} // namespace

Result<std::unique_ptr<platform::HardwareKey>>
FakeHardwareKeyStore::open_or_create(std::string_view name) {
  ++opens;
  opened_names.emplace_back(name);
  if (open_error) return tl::unexpected<Error>(*open_error);
  return std::unique_ptr<platform::HardwareKey>(std::make_unique<FakeKey>(*this));
}

} // namespace lm::test
