// lm-invoke: runs the program's commands headlessly, one JSON request per line on stdin.
#include <malloc.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/never_destroyed.h"
#include "platform/linux/glib_log_sink.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/termination_signals.h"
#include "src/app/command_line.h"
#include "src/build_env/build_env.h"
#include "tools/lm-invoke/headless_driver.h"

int main(int argc, char** argv) {
  const lm::app::CommandLineOutcome command_line = lm::app::read_command_line(
      {"lm-invoke", lm::app::lm_invoke_help(), false}, std::vector<std::string>(argv, argv + argc));
  if (!lm::app::report_command_line(command_line)) return command_line.exit_status;
  lm::platform::install_glib_log_sink();
  // The allocator's settings for a long session of large requests. One heap for all threads:
  // requests are answered one at a time, so the worker threads never contend for it, and with
  // heaps of their own each worker kept the largest blocks it had freed (the 19 MiB of an
  // identity key derivation), some 100 MB in all. Blocks up to 32 MiB come from that heap, not
  // from fresh mappings (a fresh 8 MiB costs some 2,000 page faults, every request), and up to
  // 64 MiB freed at its top are kept for the next large request; beyond that, memory goes back.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::ios::sync_with_stdio(false);
  // Never destroyed: relay job threads are not joined and may still use the clock and the
  // process launcher while the process exits.
  static lm::NeverDestroyed<lm::platform::LinuxPlatform> platform;
  lm::tools::HeadlessDriver driver(platform->services(), lm::app::build_environment_name());
  // However the program ends, the relay's tools end first.
  auto watched = lm::platform::watch_termination_signals([&driver](int signal) {
    driver.end_for_exit();
    lm::platform::end_as_signalled(signal);
  });
  if (!watched) std::cerr << "lm-invoke: " << watched.error().message << '\n';
  driver.run(STDIN_FILENO, std::cout);
  driver.end_for_exit();
  return 0;
}
