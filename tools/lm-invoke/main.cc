// lm-invoke: runs the program's commands headlessly, one JSON request per line on stdin.
#include <malloc.h>
#include <unistd.h>

#include <iostream>

#include "platform/linux/linux_platform.h"
#include "tools/lm-invoke/headless_driver.h"

int main() {
  // One heap for all threads. Requests are answered one at a time, so the worker threads never
  // contend for it; with a heap of their own, each worker kept the largest blocks it had freed
  // (the 19 MiB of an identity key derivation, the megabytes of a file command's answer), and a
  // long session held over 100 MB it no longer used.
  ::mallopt(M_ARENA_MAX, 1);
  std::ios::sync_with_stdio(false);
  // Never destroyed: relay job threads are not joined and may still use the clock and the
  // process launcher while the process exits.
  auto& platform = *new lm::platform::LinuxPlatform();
  lm::tools::HeadlessDriver driver(platform.services());
  driver.run(STDIN_FILENO, std::cout);
  return 0;
}
