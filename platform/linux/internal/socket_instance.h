// The single instance without a session bus: a lock file and a Unix socket in a private runtime
// folder.
//
// It trusts nothing it did not make: the folder must be ours with mode 0700, the lock file and
// the socket ours, and a later launch checks who listens (SO_PEERCRED) before it sends a byte.
// The running instance reads launch messages on a thread of its own, each within one overall
// deadline, and hands complete ones to the UI thread. A launch message is one JSON object,
// {"activation": text, "args": [text...], "cwd": text} ("activation" only when the launch has
// one), answered with one byte: "0" taken, "1" refused.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "platform/single_instance.h"

namespace lm::platform::internal {

using LaunchFn =
    std::function<void(std::vector<std::string> args, std::string cwd, std::string activation)>;

class SocketInstance {
public:
  // Checks that `dir` is private to this user and opens the lock file of `app_id` in it.
  // `deliver` is called on the UI thread (the default main context's) for each later launch,
  // while the object lives.
  [[nodiscard]] static Result<std::unique_ptr<SocketInstance>>
  open(const std::string& dir, const std::string& app_id, LaunchFn deliver);
  ~SocketInstance();
  SocketInstance(const SocketInstance&) = delete;
  SocketInstance& operator=(const SocketInstance&) = delete;

  // kPrimary: the lock was free; this object listens until it goes. Otherwise the launch
  // (`args`, `cwd`, `activation`) is handed to the instance that holds it: kForwarded once that
  // one took it.
  [[nodiscard]] Result<InstanceRole> claim(const std::vector<std::string>& args,
                                           const std::string& cwd, const std::string& activation);

  class Server;
  struct Mailbox;

private:
  SocketInstance(std::string socket_path, UniqueFd lock, LaunchFn deliver);

  [[nodiscard]] Result<InstanceRole> listen();
  [[nodiscard]] Result<InstanceRole> forward(const std::string& message);

  std::string socket_path_;
  UniqueFd lock_;
  std::shared_ptr<Mailbox> mailbox_;
  std::unique_ptr<Server> server_;
};

} // namespace lm::platform::internal
