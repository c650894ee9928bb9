// Child processes on Linux: posix_spawn with pipes, never through a shell.
#pragma once

#include "platform/process_launcher.h"

namespace lm::platform {

// posix_spawn with pipes. A bare program name is resolved on PATH before the child changes its
// working directory, and only absolute PATH entries are searched: a relative entry (or an empty
// one, meaning the current folder) would run whatever the job's folder holds under that name.
class PosixProcessLauncher final : public ProcessLauncher {
public:
  [[nodiscard]] tl::expected<std::unique_ptr<ChildProcess>, SpawnError>
  spawn(const SpawnRequest& request) override;
  [[nodiscard]] tl::expected<std::unique_ptr<PrivateFile>, SpawnError>
  make_private_file(std::string_view name, std::string_view text) override;
};

} // namespace lm::platform
