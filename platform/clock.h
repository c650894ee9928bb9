// Wall clock, monotonic clock and sleeping, injectable so time-driven code is tested without waits.
#pragma once

#include <chrono>
#include <cstdint>

namespace lm::platform {

// Thread rule: any thread.
class Clock {
public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix_ms() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

} // namespace lm::platform
