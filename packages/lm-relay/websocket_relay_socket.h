// The relay session's socket over the network core's WebSocket.
#pragma once

#include <chrono>

#include "lm-core/net/websocket.h"
#include "lm-relay/relay_socket.h"
#include "lm-relay/relay_ticket.h"

namespace lm::relay {

// Borrows the WebSocket for one session. Thread rule: the relay worker only.
class WebSocketRelaySocket final : public RelaySocket {
public:
  // `wait` bounds one recv_text_or_wake (the relay's read time-out).
  // The socket's sends no longer wait for the connection: what it cannot take at once is queued
  // and goes out while the session waits for messages.
  explicit WebSocketRelaySocket(core::net::WebSocket& socket,
                                std::chrono::milliseconds wait = kRelayReadTimeout)
      : socket_(socket), wait_(wait) {
    socket_.set_send_now(true);
  }
  RecvOutcome recv_text() override;
  bool waits_with_wake() const override { return socket_.poll_fd() >= 0; }
  RecvOutcome recv_text_or_wake(int wake_fd) override;
  [[nodiscard]] Result<void> send_text(std::string_view text) override;
  std::size_t pending_send_bytes() const override { return socket_.pending_send_bytes(); }

private:
  core::net::WebSocket& socket_;
  std::chrono::milliseconds wait_;
  // The buffers may hold a message, so read before polling: after a read that gave a whole
  // message, and at the start, when the bytes that came with the handshake's reply head (the
  // peer's first frames) are already in the stream's buffer.
  bool may_hold_more_ = true;
};

} // namespace lm::relay
