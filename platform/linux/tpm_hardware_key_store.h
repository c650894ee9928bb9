// The TPM through tpm2-tss (ESYS over the TCTI loader): P-256 signing keys under a deterministic
// owner-hierarchy primary, their public and TPM-wrapped private parts kept in a 0600 file.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "platform/hardware_key_store.h"
#include "platform/machine_info.h"

namespace lm::platform {

// Key `name` lives in "<data folder>/Loamstead/<name>.tpmkey" (the folder is created 0700); names
// are 1 to 64 characters of [A-Za-z0-9_-]. The primary key is re-derived on every open (same
// template, same owner seed, same key), so nothing is persisted inside the TPM. Every transient
// object is flushed on every path: a TPM without a resource manager keeps them otherwise.
//
// `tcti` names the TCTI configuration ("swtpm:host=127.0.0.1,port=2321"); without one the
// kernel's resource-managed device is tried first, then the TCTI loader's default search.
// Construct it before other threads start: it sets TSS2_LOG (when unset) so the library's own
// stderr lines stay quiet; every failure is reported through the returned errors instead.
// Construction also starts loading the TCTI modules in the background and keeps them loaded, so
// that each connection (made afresh for every call) does not map and relocate them again.
class TpmHardwareKeyStore final : public HardwareKeyStore {
public:
  explicit TpmHardwareKeyStore(MachineInfo& machine,
                               std::optional<std::string> tcti = std::nullopt);
  ~TpmHardwareKeyStore() override;
  TpmHardwareKeyStore(const TpmHardwareKeyStore&) = delete;
  TpmHardwareKeyStore& operator=(const TpmHardwareKeyStore&) = delete;

  bool available() override;
  [[nodiscard]] Result<std::unique_ptr<HardwareKey>> open_or_create(std::string_view name) override;

private:
  MachineInfo& machine_;
  std::optional<std::string> tcti_;
  std::thread module_loader_;
};

} // namespace lm::platform
