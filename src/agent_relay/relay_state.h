// The agent relay's managed state: a mutex over the optional handle of the running relay.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace lm::relay {

struct AgentRelayHandle {
  std::string device_id;
};

struct AgentRelayState {
  std::mutex lock;
  std::optional<AgentRelayHandle> handle;
};

}  // namespace lm::relay
