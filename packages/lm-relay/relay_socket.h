// The relay connection as the session sees it: one text message in, one text message out. The
// network core's WebSocket implements it; tests use a scripted one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lm::relay {

enum class RecvKind {
  kText,   // a text message, or a binary one whose bytes are valid UTF-8
  kIdle,   // nothing within the read time-out (or a binary message that is not UTF-8, dropped)
  kClosed, // a close message or any other read failure
};

struct RecvOutcome {
  RecvKind kind = RecvKind::kIdle;
  std::string text; // kText only
};

// Thread rule: one thread (the relay worker).
class RelaySocket {
public:
  virtual ~RelaySocket() = default;
  // Reads until one data message is complete, waiting at most the read time-out (200 ms for the
  // relay).
  virtual RecvOutcome recv_text() = 0;
  // Whether recv_text_or_wake really waits on `wake_fd` as well (a socket with a descriptor).
  virtual bool waits_with_wake() const { return false; }
  // Waits at most the read time-out for bytes of a message or for `wake_fd` to become readable,
  // then reads what has arrived without blocking: kIdle when woken, timed out or a message is
  // still incomplete (what was read of it is kept). The default is recv_text().
  virtual RecvOutcome recv_text_or_wake(int wake_fd) {
    (void)wake_fd;
    return recv_text();
  }
  // Sends the text as one text message; the error when that fails. A socket may queue what the
  // connection cannot take at once and send it during later reads.
  [[nodiscard]] virtual Result<void> send_text(std::string_view text) = 0;
  // The bytes of messages queued and not sent yet.
  virtual std::size_t pending_send_bytes() const { return 0; }
};

} // namespace lm::relay
