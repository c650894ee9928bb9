// The relay ticket (a relay token and the relay WebSocket URL for this device), asked of the API
// before every connection, and the relay connection opened with it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "lm-core/net/core_error.h"
#include "lm-core/net/http.h"
#include "lm-core/net/http_client.h"
#include "lm-core/net/websocket.h"

namespace lm::relay {

namespace net = core::net;

// One connection cycle's ticket; never reused.
struct RelayTicket {
  Secret token;          // never empty; sent only as the "X-Agent-Relay-Token" header
  std::string relay_url; // ws:// or wss:// (or the base's own scheme when it is neither)
};

inline constexpr std::string_view kRelayTokenPath = "/v1/assistant/agent-relay/token";
inline constexpr std::string_view kRelayTokenHeader = "X-Agent-Relay-Token";
inline constexpr std::chrono::milliseconds kRelayReadTimeout{200};

// `base` without any trailing "/".
std::string_view trim_trailing_slashes(std::string_view base);

// The ticket endpoint under the base: "<base without trailing
// slashes>/v1/assistant/agent-relay/token".
std::string relay_token_url(std::string_view base_url);

// The relay WebSocket URL: an "https://" base becomes "wss://", "http://" becomes "ws://" (the
// prefix test is case-sensitive; any other base is kept), trailing "/" removed, then `ws_path`
// appended with exactly one "/" before it unless it already starts with one.
std::string relay_url(std::string_view base_url, std::string_view ws_path);

// Whether the reply's ws_path may go into a request target as it stands: no control character,
// space, "#" or "?" (each would change the handshake's request line or what the path means).
bool is_usable_ws_path(std::string_view ws_path);

// Reads the ticket endpoint's reply. Non-2xx: CoreError::Api(request_url, status, message) with
// the top-level "error" string, else the "message" string, else "HTTP <status>". 2xx: the
// fields come from "data" when it is an object, else from the top level; failures are
// CoreError::InvalidResponse(request_url, ...) with "agent-relay token response was not JSON",
// "agent-relay token response missing 'token'", "agent-relay token response missing 'ws_path'"
// or "agent-relay token response has an unusable 'ws_path'".
[[nodiscard]] net::CoreResult<RelayTicket> read_relay_ticket(std::string_view base_url,
                                                             std::string_view request_url,
                                                             const net::HttpResponse& response);

// POSTs {"deviceId": device_id} with "Authorization: Bearer <access_token>" to the ticket
// endpoint and reads the reply (above). Transport failures come back unchanged. Blocks the
// calling thread within the client's time-outs; no error text holds the access token.
// The whole exchange ends within the client's request time-out, and soon after `stop` is set.
[[nodiscard]] net::CoreResult<RelayTicket>
request_agent_relay_token(const net::HttpClient& client, std::string_view base_url,
                          std::string_view access_token, std::string_view device_id,
                          const std::atomic<bool>* stop = nullptr);

// Opens the ticket's relay URL with exactly one extra header, "X-Agent-Relay-Token", and sets the
// socket's read time-out to 200 ms (a refusal: Unreachable("agent-relay", the system error)).
// Handshake and connection failures come back unchanged. Blocks the calling thread: the whole
// handshake ends within the client's WebSocket time-out, and soon after `stop` is set (which also
// ends any later wait of the socket for the connection).
[[nodiscard]] net::CoreResult<net::WebSocket>
connect_agent_relay(const net::HttpClient& client, const RelayTicket& ticket,
                    const std::atomic<bool>* stop = nullptr);

} // namespace lm::relay
