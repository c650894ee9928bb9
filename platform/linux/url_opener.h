// The system's handler for addresses on Linux: xdg-open (or gio open), started without a shell.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/url_opener.h"

namespace lm::platform {

class LinuxUrlOpener final : public UrlOpener {
public:
  // Each handler is a program and its leading arguments; the address is appended as one more
  // argument. The first handler that can be started is used.
  explicit LinuxUrlOpener(std::vector<std::vector<std::string>> handlers = {{"xdg-open"},
                                                                            {"gio", "open"}},
                          std::chrono::milliseconds settle = std::chrono::milliseconds(1500));

  // Waits up to the settle time for the handler: an early failing exit is reported
  // ("open url: xdg-open exited with status 4"); a handler still running then counts as opened.
  [[nodiscard]] Result<void> open_url(const std::string& url) override;

private:
  std::vector<std::vector<std::string>> handlers_;
  std::chrono::milliseconds settle_;
};

} // namespace lm::platform
