// The single instance on the session bus: a GApplication under the application id. The running
// instance gets a later launch's command line, working directory and activation over the bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/single_instance.h"

// GLib's own struct tag, declared here so that the header does not pull in gio.h.
using GApplication =
    struct _GApplication; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace lm::platform::internal {

class BusInstance {
public:
  // Registers `app_id` on the session bus, this launch's `activation` to go with its command
  // line; nullptr (and a warning logged) when the bus cannot be used. `deliver` is called on the
  // UI thread while the object lives.
  static std::unique_ptr<BusInstance> register_on_bus(const std::string& app_id,
                                                      const std::string& activation,
                                                      SecondLaunchHandlers deliver);
  ~BusInstance();
  BusInstance(const BusInstance&) = delete;
  BusInstance& operator=(const BusInstance&) = delete;

  // kPrimary when this process holds the name; otherwise `args` go to the running instance.
  [[nodiscard]] Result<InstanceRole> claim(const std::vector<std::string>& args);

  const SecondLaunchHandlers& deliver() const { return deliver_; }

private:
  explicit BusInstance(SecondLaunchHandlers deliver) : deliver_(std::move(deliver)) {}

  SecondLaunchHandlers deliver_;
  GApplication* app_ = nullptr;
};

} // namespace lm::platform::internal
