// lm-invoke for the loopback deployment with the relay's reconnect delay unit shortened, so the
// end-to-end test can watch a whole pause schedule in seconds.
// Usage: relay_invoke_driver UNIT_MS [LINGER_MS]
// LINGER_MS keeps the process alive that long at the very end of its exit, after static objects
// are destroyed: threads still running then show whether they use anything exit has torn down.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "base/never_destroyed.h"
#include "platform/linux/linux_platform.h"
#include "src/agent_relay/relay_state.h"
#include "src/core/state_map.h"
#include "tools/lm-invoke/headless_driver.h"

namespace {
std::chrono::milliseconds g_linger{0};
void linger_at_exit() {
  std::this_thread::sleep_for(g_linger);
}
} // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::atoi(argv[1]) <= 0) {
    std::cerr << "usage: relay_invoke_driver DELAY_UNIT_MS [LINGER_MS]\n";
    return 2;
  }
  const std::chrono::milliseconds unit(std::atoi(argv[1]));
  if (argc == 3) {
    g_linger = std::chrono::milliseconds(std::atoi(argv[2]));
    // Registered before any function-local static exists, so it runs after all their destructors.
    std::atexit(linger_at_exit);
  }
  std::ios::sync_with_stdio(false);
  // Never destroyed: relay job threads are not joined and may still use the clock and the
  // process launcher while the process exits.
  static lm::NeverDestroyed<lm::platform::LinuxPlatform> platform;
  lm::tools::HeadlessDriver driver(
      platform->services(), "local", [unit](lm::app::StateMap& states) {
        auto relay = std::make_shared<lm::agent_relay::AgentRelayState>();
        relay->settings.loop.delay_unit = unit;
        states.manage(std::move(relay));
      });
  driver.run(STDIN_FILENO, std::cout);
  return 0;
}
