// The real Linux platform services, owned together; the executable and lm-invoke build one.
#pragma once

#include "platform/clock.h"
#include "platform/machine_info.h"
#include "platform/platform.h"
#include "platform/process_launcher.h"
#include "platform/random_source.h"

namespace lm::platform {

class LinuxPlatform {
 public:
  LinuxPlatform();
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  // References into this object; valid while it lives.
  Platform& services() { return services_; }

 private:
  SystemClock clock_;
  SystemRandom random_;
  LinuxMachineInfo machine_;
  PosixProcessLauncher processes_;
  Platform services_;
};

}  // namespace lm::platform
