// One running instance per user session: a later launch hands its arguments and working
// directory to the first one and ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lm::platform {

enum class InstanceRole {
  kPrimary,   // this process is the running instance
  kForwarded, // another instance runs; this launch's arguments were handed to it
};

struct SecondLaunchHandlers {
  // A later launch's arguments (program path first), working directory and activation: the
  // startup id or activation token its launcher gave it (DESKTOP_STARTUP_ID,
  // XDG_ACTIVATION_TOKEN), empty when it had none.
  std::function<void(std::vector<std::string> args, std::string cwd, std::string activation)>
      second_launch;
  // Addresses the session asked the running instance to open (without a new launch).
  std::function<void(std::vector<std::string> uris)> open_uris;
};

// Thread rule: claim() once, on the UI thread, before the event loop runs; the handlers are
// called on the UI thread (the thread iterating the default GLib main context).
class SingleInstance {
public:
  virtual ~SingleInstance() = default;
  // Claims the instance named `app_id` (a reverse-DNS name). kPrimary keeps the claim for the
  // life of this object and later calls `handlers`; kForwarded means the arguments reached the
  // running instance. An error means neither could be done.
  [[nodiscard]] virtual Result<InstanceRole> claim(const std::string& app_id,
                                                   const std::vector<std::string>& args,
                                                   const std::string& cwd,
                                                   SecondLaunchHandlers handlers) = 0;
};

} // namespace lm::platform
