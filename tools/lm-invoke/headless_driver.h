// The headless command driver: the dispatcher with real states and platform services but no
// window. One JSON object per input line, {"cmd": NAME, "args": {...}}; one output line per call,
// {"ok": RESULT} or {"err": ERROR}. State is kept across lines.
#pragma once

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
// command has answered.
class HeadlessDriver {
public:
  explicit HeadlessDriver(platform::Platform& platform);
  // `seed_states` runs before the standard managed states are created, so a test driver can
  // register its own instance of a state type there (the first registration of a type wins).
  HeadlessDriver(platform::Platform& platform,
                 const std::function<void(app::StateMap&)>& seed_states);
  ~HeadlessDriver();
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  std::string run_line(std::string_view line);

  // Reads lines until end of input, writing one answer line per non-blank input line.
  void run(std::istream& in, std::ostream& out);

private:
  struct Impl;
  Impl* impl_;
};

} // namespace lm::tools
