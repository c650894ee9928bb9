// The operating system's random source, injectable for known-answer tests.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace lm::platform {

// Thread rule: any thread.
class RandomSource {
public:
  virtual ~RandomSource() = default;
  // Fills `out` completely or fails (kUnavailable).
  [[nodiscard]] virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

} // namespace lm::platform
