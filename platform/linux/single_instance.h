// One instance per session on Linux: a GApplication on the session bus (internal/bus_instance.h),
// or, with no reachable bus, a lock file and a Unix socket in $XDG_RUNTIME_DIR
// (internal/socket_instance.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/single_instance.h"

namespace lm::platform {

namespace internal {
class BusInstance;
class SocketInstance;
} // namespace internal

struct LinuxSingleInstanceOptions {
  // Use the session bus when one is configured; false goes straight to the socket.
  bool use_session_bus = true;
  // The socket's folder; empty means $XDG_RUNTIME_DIR.
  std::string runtime_dir;
  // This launch's startup id or activation token, handed to the running instance with the
  // arguments; unset means launch_activation() of the environment at construction.
  std::optional<std::string> activation;
};

// The launcher's proof of a user's action for this launch: XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID; empty when neither holds a usable one (see is_activation_token). Read it
// before GTK starts, which takes DESKTOP_STARTUP_ID out of the environment.
std::string launch_activation();
// Whether `token` may be passed on as an activation: 1 to 1024 printable ASCII characters.
bool is_activation_token(std::string_view token);

class LinuxSingleInstance final : public SingleInstance {
public:
  explicit LinuxSingleInstance(LinuxSingleInstanceOptions options = {});
  ~LinuxSingleInstance() override;
  LinuxSingleInstance(const LinuxSingleInstance&) = delete;
  LinuxSingleInstance& operator=(const LinuxSingleInstance&) = delete;

  [[nodiscard]] Result<InstanceRole> claim(const std::string& app_id,
                                           const std::vector<std::string>& args,
                                           const std::string& cwd,
                                           SecondLaunchHandlers handlers) override;

  // Which road the claim took: "bus", "socket" or "none" (no bus and no runtime folder).
  const std::string& channel() const { return channel_; }

  // Called from the GLib callbacks, on the UI thread.
  void deliver_second_launch(std::vector<std::string> args, std::string cwd,
                             std::string activation) const;
  void deliver_open(std::vector<std::string> uris) const;

private:
  [[nodiscard]] Result<InstanceRole> claim_on_socket(const std::string& app_id,
                                                     const std::vector<std::string>& args,
                                                     const std::string& cwd);
  // The handlers as the two mechanisms call them, through deliver_second_launch and deliver_open.
  SecondLaunchHandlers deliveries();

  LinuxSingleInstanceOptions options_;
  std::string activation_;
  SecondLaunchHandlers handlers_;
  std::string channel_ = "none";
  std::unique_ptr<internal::BusInstance> bus_;
  std::unique_ptr<internal::SocketInstance> socket_;
};

} // namespace lm::platform
