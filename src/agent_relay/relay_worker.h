// The relay worker thread: its body and its start.
#pragma once

#include <atomic>
#include <memory>

#include "base/result.h"
#include "lm-relay/relay_config.h"
#include "platform/platform.h"
#include "src/agent_relay/relay_state.h"

namespace lm::agent_relay {

inline constexpr std::string_view kRelayLogTarget = "loamstead_app_lib::agent_relay";
inline constexpr const char* kWorkerThreadName = "lm-agent-relay";

// The thread body: runs the reconnect loop; an error it returns becomes one WARN event
// "agent-relay handler exited" with the error's display text in `error` (never the token or the
// device id). Catches everything.
void run_agent_relay_thread(relay::RelayConfig config, const relay::RelayLoopOptions& options);

// Starts a worker for `config` with `settings` through `gate` (now, or as the pending worker when
// the gate is full). `finished` is set once the worker has dropped everything it owns, also when
// it never ran; on failure nothing runs and the config is dropped.
[[nodiscard]] Result<void> start_relay_worker(relay::RelayConfig config,
                                              const RelayWorkerSettings& settings,
                                              const platform::Platform& platform,
                                              RelayWorkerGate& gate,
                                              const std::shared_ptr<std::atomic<bool>>& finished);

// A detached std::thread named "lm-agent-relay"; the system's reason when it cannot start.
[[nodiscard]] Result<void> start_named_detached_thread(std::function<void()> body);

} // namespace lm::agent_relay
