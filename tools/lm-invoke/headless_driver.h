// The headless command driver: the dispatcher with real states and platform services but no
// window. One JSON object per input line, {"cmd": NAME, "args": {...}}; one output line per call,
// {"ok": RESULT} or {"err": ERROR}. State is kept across lines.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace lm::app {
class StateMap;
}

namespace lm::tools {

// Runs one input line and returns the output line (without the newline). Blocks until the
// command has answered. A request that fails in any way, memory exhaustion included, is answered
// with {"err": ...}; the driver goes on with the next line.
class HeadlessDriver {
public:
  // `environment` is the deployment environment's name the commands speak for
  // (AppHandle::environment), a text that outlives the driver.
  HeadlessDriver(platform::Platform& platform, std::string_view environment);
  // `seed_states` runs before the standard managed states are created, so a test driver can
  // register its own instance of a state type there (the first registration of a type wins).
  HeadlessDriver(platform::Platform& platform, std::string_view environment,
                 const std::function<void(app::StateMap&)>& seed_states);
  ~HeadlessDriver();
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  // Reads lines from `input_fd` (not owned) until end of input, writing one answer line per
  // non-blank input line, flushed as soon as it is written.
  void run(int input_fd, std::ostream& out);

  // The program's end: the relay stops and every tool its jobs run is ended (bounded; see
  // agent_relay::end_relay_for_exit). Any thread.
  void end_for_exit();

private:
  struct Impl;
  // Answers one line on `out`; the size of the command's answer (0 for the driver's own lines).
  std::size_t answer(std::string_view line, std::ostream& out);
  Impl* impl_;
};

} // namespace lm::tools
