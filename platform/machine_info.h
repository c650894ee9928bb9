// Facts about this machine and user: the installation id and the per-user data folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace lm::platform {

// Thread rule: any thread.
class MachineInfo {
public:
  virtual ~MachineInfo() = default;
  // The machine's installation identifier (trimmed text), kUnavailable when unreadable.
  [[nodiscard]] virtual Result<std::string> machine_id() = 0;
  // The user's local application-data folder (may not exist yet).
  [[nodiscard]] virtual Result<std::filesystem::path> data_home() = 0;
};

} // namespace lm::platform
