// The client WebSocket (RFC 6455, version 13): the opening handshake over the client's own
// connections, masked frames out, messages in (fragments assembled, pings answered, a Close
// echoed), and the text/idle/closed receive call of a polling loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lm-core/net/byte_stream.h"
#include "lm-core/net/core_error.h"
#include "lm-core/net/http.h"
#include "lm-core/net/http_client.h"
#include "lm-core/net/ws_frame.h"

namespace lm::core::net {

struct WsMessage {
  struct Text {
    std::string text; // valid UTF-8
  };
  struct Binary {
    std::string bytes;
  };
  struct Close {
    std::optional<std::uint16_t> code; // absent for a payload under 2 bytes
    std::string reason;                // invalid UTF-8 replaced by U+FFFD
  };
  std::variant<Text, Binary, Close> value;
};

struct RecvOutcome {
  enum class Kind { kText, kIdle, kClosed };
  Kind kind = Kind::kIdle;
  std::string text; // for kText
};

// One open connection; owned by one user at a time, movable, not copyable. Destroying it closes
// the socket without a Close frame (and without a TLS close_notify).
class WebSocket {
public:
  // Takes over a stream positioned at the first byte after the handshake reply.
  WebSocket(std::unique_ptr<ByteStream> stream, std::uint64_t max_frame_bytes,
            std::uint64_t max_message_bytes);

  // Sends one final frame of `opcode` with a fresh mask; flushes TLS. Returns the stream's I/O
  // error (callers report it as CoreError::unreachable("websocket", error)). With send_now, the
  // frame is queued behind those still waiting and only what the connection takes at once goes
  // out (the pongs and the Close echo of read_message too); the rest waits for flush_pending.
  [[nodiscard]] IoResult<void> send_frame(std::uint8_t opcode,
                                          std::span<const std::uint8_t> payload);
  [[nodiscard]] IoResult<void> send_frame(std::uint8_t opcode, std::string_view payload) {
    return send_frame(opcode, as_bytes(payload));
  }

  // Reads frames until a whole message or a Close arrives; answers pings with pongs and echoes a
  // Close (once). A read time-out fails with CoreError::Unreachable("websocket", kTimedOut or
  // kWouldBlock) and keeps what was read of the frame and the message: the next call resumes
  // there. Other failures: Unreachable("websocket", ...) for the stream; Other for
  //   "websocket frame of N bytes exceeds cap M", "websocket message of more than M bytes exceeds
  //   cap", "websocket continuation without start frame", "websocket text frame was not valid
  //   UTF-8", "unknown websocket opcode 0x<h>".
  [[nodiscard]] CoreResult<WsMessage> read_message();

  // read_message() mapped for a polling loop: text (a text message, or a binary one that is valid
  // UTF-8), idle (a read time-out, or a binary message that is not UTF-8, dropped), closed (a Close
  // or any other failure). Never an error.
  RecvOutcome recv_text();

  // Sends a Close frame once (code big-endian then `reason`; an empty payload without a code).
  // Later calls do nothing. Neither waits for the peer's Close nor shuts the socket down.
  [[nodiscard]] CoreResult<void> close(std::optional<std::uint16_t> code, std::string_view reason);

  // The receive time-out of the socket underneath (whole milliseconds, rounded up; zero refused).
  [[nodiscard]] IoResult<void> set_read_timeout(std::chrono::nanoseconds timeout) {
    return stream_->set_read_timeout(timeout);
  }

  bool close_sent() const { return close_sent_; }

  // With `on`, no send waits for the connection: frames wait in a queue of this socket instead
  // (see send_frame). Turning it off does not send what waits; flush_pending(true) does.
  void set_send_now(bool on);
  // Writes queued frames: all of them, waiting as long as the stream's waits allow, or with
  // `wait` false what the connection takes at once. The stream's error when a write fails.
  [[nodiscard]] IoResult<void> flush_pending(bool wait);
  // The bytes of queued frames not written yet.
  std::size_t pending_send_bytes() const { return out_.size() - out_start_; }

  // For a loop that polls: the descriptor underneath (-1 without one), whether received bytes
  // wait in a buffer (of this socket, the stream or TLS) so that a poll would not show them, and
  // reads that take only what has arrived (see ByteStream::set_read_now).
  int poll_fd() const { return stream_->poll_fd(); }
  bool has_buffered() const { return rx_start_ < rx_end_ || stream_->has_buffered(); }
  void set_read_now(bool on) { stream_->set_read_now(on); }

private:
  [[nodiscard]] CoreResult<void> fill_receive_buffer();
  [[nodiscard]] CoreResult<void> read_frame();
  [[nodiscard]] CoreResult<void> read_payload();
  void reset_receive_state();

  std::unique_ptr<ByteStream> stream_;
  std::uint64_t max_frame_bytes_;
  std::uint64_t max_message_bytes_;
  bool close_sent_ = false;

  // Send state with send_now: whole frames in order; [out_start_, end) not written yet.
  bool send_now_ = false;
  std::string out_;
  std::size_t out_start_ = 0;
  std::size_t inflight_ = 0; // the length of a write that has to be repeated (TLS), else 0

  // Receive state. It survives a read time-out so that a frame cut by one resumes intact.
  std::vector<std::uint8_t> rx_; // bytes read from the stream; [rx_start_, rx_end_) not yet taken
  std::size_t rx_start_ = 0;
  std::size_t rx_end_ = 0;
  std::optional<ws::FrameHeader> frame_; // the frame whose payload is being read
  std::string payload_;                  // that frame's payload so far
  bool started_ = false;                 // a fragmented message is being assembled
  std::uint8_t message_opcode_ = 0;
  std::string assembly_;
};

// Opens the connection (TLS for wss) with the client's WebSocket time-out (120 s), sends the
// Upgrade request with a fresh key and `extra_headers` after the fixed lines, requires status 101
// and the exact Sec-WebSocket-Accept value, and returns the WebSocket positioned at the first byte
// after the reply head. Errors: the URL parser's; Other "connect_websocket requires a ws:// or
// wss:// URL"; Other for a control character in the host, target or a header (before connecting);
// the transport's Unreachable; Unreachable(host) for a failed write; the head reader's errors;
// Api(url, status, "WebSocket upgrade was refused (expected 101)"); Other "WebSocket handshake
// failed: Sec-WebSocket-Accept mismatch (got <debug form>)". Blocks the calling thread.
// The whole handshake, from the connection to the end of the reply head, ends within the
// WebSocket time-out and within kAbortLook of `abort` being set (Unreachable, kTimedOut); the
// open WebSocket's waits then still end soon after `abort` is set.
[[nodiscard]] CoreResult<WebSocket> connect_websocket(const HttpClient& client,
                                                      std::string_view url,
                                                      const HeaderList& extra_headers,
                                                      const std::atomic<bool>* abort = nullptr);

// Standard base64 (with "=") of SHA-1 over the key text followed by the RFC 6455 GUID.
std::string websocket_accept(std::string_view key);

// The value of the first header whose name is "sec-websocket-accept" in any ASCII case.
std::optional<std::string_view> sec_websocket_accept_value(const HeaderList& headers);

// "WebSocket handshake failed: Sec-WebSocket-Accept mismatch (got None)" or
// "(got Some(\"<value with \\ and \" escaped, control characters as escapes>\"))".
std::string format_accept_mismatch(std::optional<std::string_view> received);

} // namespace lm::core::net
