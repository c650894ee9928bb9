#include "lm-relay/websocket_relay_socket.h"

#include "lm-core/net/ws_frame.h"

namespace lm::relay {

RecvOutcome WebSocketRelaySocket::recv_text() {
  core::net::RecvOutcome got = socket_.recv_text();
  switch (got.kind) {
    case core::net::RecvOutcome::Kind::kText:
      return {RecvKind::kText, std::move(got.text)};
    case core::net::RecvOutcome::Kind::kIdle:
      return {RecvKind::kIdle, {}};
    case core::net::RecvOutcome::Kind::kClosed:
      break;
  }
  return {RecvKind::kClosed, {}};
}

Result<void> WebSocketRelaySocket::send_text(std::string_view text) {
  auto sent = socket_.send_frame(core::net::ws::kText, text);
  if (!sent) return fail(ErrorCode::kNetwork, core::net::CoreError::unreachable("websocket", sent.error()).to_string());
  return {};
}

}  // namespace lm::relay
