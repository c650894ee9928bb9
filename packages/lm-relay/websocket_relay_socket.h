// The relay session's socket over the network core's WebSocket.
#pragma once

#include "lm-relay/relay_socket.h"
#include "lm-core/net/websocket.h"

namespace lm::relay {

// Borrows the WebSocket for one session. Thread rule: the relay worker only.
class WebSocketRelaySocket final : public RelaySocket {
 public:
  explicit WebSocketRelaySocket(core::net::WebSocket& socket) : socket_(socket) {}
  RecvOutcome recv_text() override;
  [[nodiscard]] Result<void> send_text(std::string_view text) override;

 private:
  core::net::WebSocket& socket_;
};

}  // namespace lm::relay
