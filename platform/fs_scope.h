// The shell's file-system plugin scope: the folders whose files the page may reach through the
// plugin's own commands. The paired folder is added to it when it is bound.
#pragma once

#include <string>

#include "base/result.h"

namespace lm::platform {

// Thread rule: called on the file queue, where the file commands run one at a time;
// implementations that keep the scope elsewhere marshal themselves.
class FsScope {
public:
  virtual ~FsScope() = default;
  // Allows `directory` (an absolute canonical path), and with `recursive` everything beneath it.
  // `dir_fd` is a descriptor on that folder, opened without following a link on its path (the
  // caller keeps it; the scope takes its own duplicate): paths beneath the folder are resolved
  // through it, and once the path no longer names that folder nothing beneath it is admitted.
  // Fails with a message that is shown to the page as the cause.
  [[nodiscard]] virtual Result<void> allow_directory(const std::string& directory, int dir_fd,
                                                     bool recursive) = 0;
};

} // namespace lm::platform
