// lm-invoke: runs the program's commands headlessly, one JSON request per line on stdin.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/never_destroyed.h"
#include "platform/linux/allocator.h"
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
  lm::platform::use_large_request_allocator();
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
