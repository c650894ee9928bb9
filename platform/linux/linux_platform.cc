#include "platform/linux/linux_platform.h"

#include <utility>

namespace lm::platform {

LinuxPlatform::LinuxPlatform(LinuxPlatformOptions options)
    : hardware_keys_(machine_, std::move(options.tpm_tcti)) {
  services_.clock = &clock_;
  services_.random = &random_;
  services_.machine = &machine_;
  services_.credentials = &credentials_;
  services_.hardware_keys = &hardware_keys_;
  services_.processes = &processes_;
  services_.url_opener = &url_opener_;
  services_.single_instance = &single_instance_;
}

} // namespace lm::platform
