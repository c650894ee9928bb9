// Fakes for the device factor's platform services: a scripted TPM key store, a credential store
// whose writes can be made to fail, and a machine whose data folder is a given path.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "platform/hardware_key_store.h"
#include "platform/machine_info.h"
#include "tests/support/test_support.h"

namespace lm::test {

// Every opened key answers `public_key` and `signature` (or the matching error) and records the
// digests it signed. `live_keys` counts keys not yet destroyed.
class FakeHardwareKeyStore final : public platform::HardwareKeyStore {
public:
  std::optional<Error> open_error;
  std::optional<Error> export_error;
  std::optional<Error> sign_error;
  platform::HardwarePublicKey public_key;
  platform::HardwareSignature signature;

  int opens = 0;
  std::vector<std::string> opened_names;
  std::vector<std::array<std::uint8_t, 32>> signed_digests;
  std::shared_ptr<int> live_keys = std::make_shared<int>(0);

  bool available() override { return !open_error; }
  Result<std::unique_ptr<platform::HardwareKey>> open_or_create(std::string_view name) override;
};

// A memory store that can fail only its writes.
class WriteFailingCredentialStore final : public platform::CredentialStore {
public:
  Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override {
    return inner.get(service, account);
  }
  Result<void> put(std::string_view service, std::string_view account,
                   std::string_view secret) override {
    if (put_error) return tl::unexpected<Error>(*put_error);
    return inner.put(service, account, secret);
  }
  Result<bool> erase(std::string_view service, std::string_view account) override {
    return inner.erase(service, account);
  }

  std::optional<Error> put_error;
  MemoryCredentialStore inner;
};

class FolderMachineInfo final : public platform::MachineInfo {
public:
  explicit FolderMachineInfo(std::filesystem::path data_home) : data_home_(std::move(data_home)) {}
  Result<std::string> machine_id() override {
    return std::string("0123456789abcdef0123456789abcdef");
  }
  Result<std::filesystem::path> data_home() override { return data_home_; }

private:
  std::filesystem::path data_home_;
};

} // namespace lm::test
