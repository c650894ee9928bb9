#include "platform/linux/linux_platform.h"

namespace lm::platform {

LinuxPlatform::LinuxPlatform() {
  services_.clock = &clock_;
  services_.random = &random_;
  services_.machine = &machine_;
  services_.processes = &processes_;
}

}  // namespace lm::platform
