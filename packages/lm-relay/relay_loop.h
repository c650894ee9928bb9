// The relay worker's reconnect loop: ticket, connection, session, pause; again until stopped.
// The pause doubles after each failed attempt (1, 2, 4, 8, 16, then 30 s) and is slept in slices
// of at most 200 ms so a stop is seen quickly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "lm-core/net/core_error.h"
#include "lm-core/net/http_client.h"
#include "lm-core/net/websocket.h"
#include "lm-relay/relay_config.h"
#include "platform/clock.h"

namespace lm::relay {

namespace net = core::net;

// Runs one relay session over the open connection until it ends (the stop flag, a closed
// connection or a failed send); the loop drops the connection afterwards. Worker thread only.
using SessionRunner = std::function<void(net::WebSocket& socket, const RelayConfig& config,
                                         const std::atomic<bool>& stop, platform::Clock& clock)>;

inline constexpr std::chrono::milliseconds kRelayPauseSlice{200};
inline constexpr std::chrono::milliseconds kRelayIdlePause{20};

struct RelayLoopOptions {
  // The length of one second of the reconnect delay. Only test drivers shorten it.
  std::chrono::milliseconds delay_unit{1000};
  // What the loop sleeps on and hands to the session; required.
  // One given here must outlive the worker.
  platform::Clock* clock = nullptr;
  // The HTTP client's options (tests: a scripted transport); none: the client's defaults.
  std::optional<net::HttpClientOptions> client;
  // Required.
  SessionRunner run_session;
};

// The delay in seconds after `delay_s`: min(delay_s, 15) * 2.
int next_relay_delay(int delay_s);

// One cycle: a fresh ticket, the connection, the session. The ticket's or the connection's error;
// ok after any session that ran, whatever ended it.
[[nodiscard]] net::CoreResult<void> run_relay_once(const net::HttpClient& client,
                                                   const RelayConfig& config,
                                                   const RelayLoopOptions& options,
                                                   platform::Clock& clock);

// Cycles while the stop flag is false. With auto_reconnect, failures are discarded and retried
// after the pause, and the result is ok once the flag is seen; without it, the first failure is
// returned and a session that ran ends the loop with ok. Blocks the calling thread (the worker).
[[nodiscard]] net::CoreResult<void> run_agent_relay_loop(const RelayConfig& config,
                                                         const RelayLoopOptions& options);

} // namespace lm::relay
