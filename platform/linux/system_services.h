// The Linux clock, random source and machine facts.
#pragma once

#include "platform/clock.h"
#include "platform/machine_info.h"
#include "platform/random_source.h"

namespace lm::platform {

// The system's wall and monotonic clocks.
class SystemClock final : public Clock {
public:
  std::int64_t now_unix_ms() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

// getrandom(2).
class SystemRandom final : public RandomSource {
public:
  [[nodiscard]] Result<void> fill(std::span<std::uint8_t> out) override;
};

// /etc/machine-id (then /var/lib/dbus/machine-id); $XDG_DATA_HOME, else $HOME/.local/share.
class LinuxMachineInfo final : public MachineInfo {
public:
  [[nodiscard]] Result<std::string> machine_id() override;
  [[nodiscard]] Result<std::filesystem::path> data_home() override;
};

} // namespace lm::platform
