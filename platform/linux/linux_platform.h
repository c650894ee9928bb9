// The real Linux platform services, owned together; the executable and lm-invoke build one.
#pragma once

#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/linux/secret_credential_store.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/system_services.h"
#include "platform/linux/tpm_hardware_key_store.h"
#include "platform/linux/url_opener.h"
#include "platform/machine_info.h"
#include "platform/platform.h"
#include "platform/process_launcher.h"
#include "platform/random_source.h"

namespace lm::platform {

struct LinuxPlatformOptions {
  // The TPM's TCTI configuration; unset means the system's own TPM (see TpmHardwareKeyStore).
  // Only test drivers set it, to reach a simulator.
  std::optional<std::string> tpm_tcti;
};

class LinuxPlatform {
public:
  explicit LinuxPlatform(LinuxPlatformOptions options = {});
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  // References into this object; valid while it lives.
  Platform& services() { return services_; }

private:
  SystemClock clock_;
  SystemRandom random_;
  LinuxMachineInfo machine_;
  SecretCredentialStore credentials_;
  TpmHardwareKeyStore hardware_keys_;
  PosixProcessLauncher processes_;
  LinuxUrlOpener url_opener_;
  LinuxSingleInstance single_instance_;
  Platform services_;
};

} // namespace lm::platform
