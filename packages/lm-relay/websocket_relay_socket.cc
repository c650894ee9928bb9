#include "lm-relay/websocket_relay_socket.h"

#include <poll.h>

#include <cerrno>

#include "lm-core/net/ws_frame.h"

namespace lm::relay {
namespace {

RecvOutcome map_outcome(core::net::RecvOutcome&& got) {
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

} // namespace

RecvOutcome WebSocketRelaySocket::recv_text() {
  return map_outcome(socket_.recv_text());
}

RecvOutcome WebSocketRelaySocket::recv_text_or_wake(int wake_fd) {
  // Bytes already in a buffer (a second message of one segment, a decrypted TLS record) do not
  // show in a poll; they are read at once. A read that ended idle leaves only a partial frame or
  // record behind, which needs more bytes from the connection: then poll.
  // Queued sends go out as the connection takes them.
  const bool sending = socket_.pending_send_bytes() > 0;
  if (!(may_hold_more_ && socket_.has_buffered())) {
    const auto events = static_cast<short>(POLLIN | (sending ? POLLOUT : 0));
    pollfd fds[2] = {{socket_.poll_fd(), events, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(wait_.count()));
    if (ready < 0 && errno != EINTR) return {RecvKind::kClosed, {}};
    if (ready > 0 && (fds[0].revents & POLLOUT) != 0) {
      if (!socket_.flush_pending(false)) return {RecvKind::kClosed, {}};
    }
    if (ready <= 0 || (fds[0].revents & ~POLLOUT) == 0) {
      may_hold_more_ = false;
      return {RecvKind::kIdle, {}};
    }
  } else if (sending && !socket_.flush_pending(false)) {
    return {RecvKind::kClosed, {}};
  }
  socket_.set_read_now(true);
  RecvOutcome got = map_outcome(socket_.recv_text());
  socket_.set_read_now(false);
  may_hold_more_ = got.kind == RecvKind::kText;
  return got;
}

Result<void> WebSocketRelaySocket::send_text(std::string_view text) {
  auto sent = socket_.send_frame(core::net::ws::kText, text);
  if (!sent)
    return fail(ErrorCode::kNetwork,
                core::net::CoreError::unreachable("websocket", sent.error()).to_string());
  return {};
}

} // namespace lm::relay
