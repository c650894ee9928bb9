// lm-invoke with the TPM reached through the TCTI named by LM_TEST_TPM_TCTI (a simulator), for
// tests that restart the program against the same TPM.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/linux/linux_platform.h"
#include "src/build_env/build_env.h"
#include "tools/lm-invoke/headless_driver.h"

int main() {
  std::ios::sync_with_stdio(false);
  lm::platform::LinuxPlatformOptions options;
  if (const char* tcti = std::getenv("LM_TEST_TPM_TCTI"); tcti != nullptr && tcti[0] != '\0') {
    options.tpm_tcti = std::string(tcti);
  }
  lm::platform::LinuxPlatform platform(std::move(options));
  lm::tools::HeadlessDriver driver(platform.services(), lm::app::build_environment_name());
  driver.run(STDIN_FILENO, std::cout);
  return 0;
}
