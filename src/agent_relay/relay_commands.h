// The bodies of agent_relay_start and agent_relay_stop: at most one relay worker per process, a
// repeated start with the same device and token keeps it, and stopping never waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "base/sha256.h"
#include "platform/platform.h"
#include "src/agent_relay/relay_state.h"

namespace lm::agent_relay {

inline constexpr std::size_t kMaxDeviceIdBytes = 256;
inline constexpr std::size_t kMaxAuthTokenBytes = 8192;

// Starts a worker for the device (trimmed of Unicode White_Space) and the token (as it is), or
// lets the running one go on when it is alive with the same device id and token digest. Errors,
// as the page sees them: "invalid device_id", "invalid auth_token", "agent-relay state poisoned",
// "failed to start agent-relay thread: <reason>". Does no network I/O; never waits for a worker.
// `base_url` is the relay's API base. The worker sleeps on the platform's clock and starts tools
// through its process launcher (unless the state's settings name others).
[[nodiscard]] Result<void> agent_relay_start(AgentRelayState& state,
                                             const platform::Platform& platform,
                                             std::string_view device_id,
                                             std::string_view auth_token,
                                             std::string_view base_url);

// Stops the running worker, if any (it ends by itself at its next look at the flag). Error:
// "agent-relay state poisoned".
[[nodiscard]] Result<void> agent_relay_stop(AgentRelayState& state);

// Takes the handle out of the slot and sets its stop flag; never joins or waits. The caller holds
// the state's lock.
void stop_agent_relay_handle(std::optional<AgentRelayHandle>& slot);

// The relay's API base URL for the build's environment name (an unknown name is production).
std::string relay_base_url(std::string_view environment_name);

// A token digest is lm::sha256 of the token (base/sha256.h).
static_assert(std::is_same_v<TokenDigest, Sha256Digest>);

} // namespace lm::agent_relay
