// lm-invoke for the loopback deployment with the relay's reconnect delay unit shortened, so the
// end-to-end test can watch a whole pause schedule in seconds. Usage: relay_invoke_driver UNIT_MS
#include <cstdlib>
#include <iostream>
#include <memory>

#include "platform/linux/linux_platform.h"
#include "src/agent_relay/relay_state.h"
#include "src/commands/state_map.h"
#include "tools/lm-invoke/headless_driver.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) <= 0) {
    std::cerr << "usage: relay_invoke_driver DELAY_UNIT_MS\n";
    return 2;
  }
  const std::chrono::milliseconds unit(std::atoi(argv[1]));
  std::ios::sync_with_stdio(false);
  lm::platform::LinuxPlatform platform;
  lm::tools::HeadlessDriver driver(platform.services(), [unit](lm::app::StateMap& states) {
    auto relay = std::make_shared<lm::relay::AgentRelayState>();
    relay->settings.loop.delay_unit = unit;
    states.manage(std::move(relay));
  });
  driver.run(std::cin, std::cout);
  return 0;
}
