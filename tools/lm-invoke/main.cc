// lm-invoke: runs the program's commands headlessly, one JSON request per line on stdin.
#include <iostream>

#include "platform/linux/linux_platform.h"
#include "tools/lm-invoke/headless_driver.h"

int main() {
  std::ios::sync_with_stdio(false);
  // Never destroyed: relay job threads are not joined and may still use the clock and the
  // process launcher while the process exits.
  auto& platform = *new lm::platform::LinuxPlatform();
  lm::tools::HeadlessDriver driver(platform.services());
  driver.run(std::cin, std::cout);
  return 0;
}
