#include "lm-relay/relay_loop.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "lm-relay/relay_ticket.h"

namespace lm::relay {
namespace {

constexpr std::string_view kRelayLoopLogTarget = "loamstead_app_lib::agent_relay";

// Sleeps `total` in slices, looking at the stop flag before each one.
void pause(std::chrono::milliseconds total, const std::atomic<bool>& stop, platform::Clock& clock) {
  while (total.count() > 0) {
    if (stop.load()) return;
    auto slice = std::min(total, kRelayPauseSlice);
    clock.sleep_for(slice);
    total -= slice;
  }
}

[[nodiscard]] net::CoreResult<net::HttpClient> make_client(const RelayLoopOptions& options) {
  if (!options.client) return net::HttpClient();
  return net::HttpClient::create(*options.client);
}

} // namespace

int next_relay_delay(int delay_s) {
  return std::min(delay_s, 15) * 2;
}

net::CoreResult<void> run_relay_once(const net::HttpClient& client, const RelayConfig& config,
                                     const RelayLoopOptions& options, platform::Clock& clock) {
  LM_TRY_ASSIGN(RelayTicket ticket,
                request_agent_relay_token(client, config.base_url, config.auth_token.view(),
                                          config.device_id, config.stop.get()));
  // A worker replaced or stopped while it waited for the ticket does not connect any more.
  if (config.stop->load()) return {};
  LM_TRY_ASSIGN(net::WebSocket socket, connect_agent_relay(client, ticket, config.stop.get()));
  options.run_session(socket, config, *config.stop, clock);
  // Leaving the scope drops the socket without a Close frame, then the ticket.
  return {};
}

net::CoreResult<void> run_agent_relay_loop(const RelayConfig& config,
                                           const RelayLoopOptions& options) {
  if (options.clock == nullptr)
    return tl::unexpected(net::CoreError::other("relay loop started without a clock"));
  platform::Clock& clock = *options.clock;
  const std::atomic<bool>& stop = *config.stop;
  // A worker that was replaced before it ran ends without building anything.
  if (stop.load()) return {};
  LM_TRY_ASSIGN(net::HttpClient client, make_client(options));
  int delay_s = 1;
  while (!stop.load()) {
    auto cycle = run_relay_once(client, config, options, clock);
    if (cycle) {
      if (!config.auto_reconnect || stop.load()) return {};
      delay_s = 1;
    } else {
      if (!config.auto_reconnect) return cycle;
      if (stop.load()) return {};
      // Retried without a word to the page; with G_MESSAGES_DEBUG the attempts can be followed.
      if (log::enabled()) {
        log::info(kRelayLoopLogTarget, {{"message", "agent-relay attempt failed"},
                                        {"error", cycle.error().to_string()},
                                        {"retry_in_s", std::to_string(delay_s)}});
      }
    }
    pause(delay_s * options.delay_unit, stop, clock);
    delay_s = next_relay_delay(delay_s);
  }
  return {};
}

} // namespace lm::relay
