// The seam under the HTTP and WebSocket code: a connected byte stream and the transport that
// opens one. The real ones are TCP and TLS (conn.h); tests script a stream byte by byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lm-core/net/core_error.h"
#include "lm-core/net/url.h"

namespace lm::core::net {

// Bounds on the waits of one exchange, beside the socket's own time-outs (which bound each read
// and write): an end for the whole exchange, and a flag that ends any wait soon after it is set.
struct WaitLimit {
  std::optional<std::chrono::steady_clock::time_point> deadline; // none: no end of its own
  const std::atomic<bool>* abort = nullptr;                      // none: nothing stops the waits
  bool active() const { return deadline.has_value() || abort != nullptr; }
};
// How soon a wait sees its abort flag.
inline constexpr std::chrono::milliseconds kAbortLook{100};

// One connection, used by one thread at a time. Destroying it closes it (for TLS without a
// close_notify alert).
class ByteStream {
public:
  virtual ~ByteStream() = default;
  // Reads what is there, at most `out.size()` bytes; 0 means the end of the stream. Bytes put back
  // with unread() come first, on their own (a read never mixes them with the connection's). A read
  // that waits longer than the read time-out fails with kTimedOut (or kWouldBlock); a TLS peer
  // that closes without close_notify gives kUnexpectedEof.
  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> out);
  // Puts bytes back in front of the stream: a reader that took more than it needed (the head
  // reader takes a whole segment) leaves the rest to the next reader.
  void unread(std::span<const std::uint8_t> bytes);
  // Accepts at least one byte of `data` (unless it is empty) and returns how many.
  [[nodiscard]] virtual IoResult<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  // Pushes out everything written so far.
  [[nodiscard]] virtual IoResult<void> flush() = 0;
  // Sets the receive time-out in whole milliseconds (a fraction counts as one more). Zero is
  // refused with kInvalidInput and the time-out in force stays.
  [[nodiscard]] virtual IoResult<void> set_read_timeout(std::chrono::nanoseconds timeout) = 0;
  // Whether writes go through TLS records that flush() must push out.
  virtual bool is_tls() const = 0;
  // The descriptor a caller may poll for readability; -1 for a stream without one.
  virtual int poll_fd() const { return -1; }
  // Whether a read may return bytes without waiting on the connection: bytes put back, or bytes
  // the TLS layer already holds.
  bool has_buffered() const { return unread_start_ < unread_.size() || has_buffered_record(); }
  // With `on`, reads take only what has arrived and fail with kWouldBlock instead of waiting for
  // the read time-out; writes are not affected. A stream without a descriptor ignores it.
  virtual void set_read_now(bool on) { (void)on; }
  // With `on`, a write takes only what the connection takes at once and fails with kWouldBlock
  // when that is nothing (a TLS write must then be repeated with the same bytes). A stream
  // without a descriptor ignores it.
  virtual void set_write_now(bool on) { (void)on; }
  // From now on every wait of a read or a write for the connection also ends at the limit's
  // deadline, and within kAbortLook of its flag being set, failing with kTimedOut. A stream
  // without a descriptor ignores it.
  virtual void set_wait_limit(const WaitLimit& limit) { (void)limit; }

protected:
  // One read from the connection itself.
  [[nodiscard]] virtual IoResult<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  // Bytes read from the connection and held below read_some (a TLS record).
  virtual bool has_buffered_record() const { return false; }

private:
  std::vector<std::uint8_t> unread_; // [unread_start_, end) not read yet
  std::size_t unread_start_ = 0;
};

// Repeats write until every byte is accepted. An interrupted write is retried; a write that
// accepts nothing fails with kWriteZero "failed to write whole buffer".
[[nodiscard]] IoResult<void> write_all(ByteStream& stream, std::span<const std::uint8_t> data);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Opens connections for the client. Thread rule: any thread; implementations hold no mutable
// state of their own.
class Transport {
public:
  virtual ~Transport() = default;
  // Connects to the URL's host and port (TLS when `url.tls`), each address attempt bounded by
  // `connect_timeout`, reads and writes by `io_timeout`. Failures are CoreError::Unreachable
  // with the host as target.
  [[nodiscard]] virtual CoreResult<std::unique_ptr<ByteStream>>
  connect(const ParsedUrl& url, std::chrono::milliseconds connect_timeout,
          std::chrono::milliseconds io_timeout) = 0;
  // As connect, with the attempt's waits and those of the stream it opens bounded by `limit` as
  // well (the name lookup excepted). By default: connect, then the limit on the stream.
  [[nodiscard]] virtual CoreResult<std::unique_ptr<ByteStream>>
  connect_within(const ParsedUrl& url, std::chrono::milliseconds connect_timeout,
                 std::chrono::milliseconds io_timeout, const WaitLimit& limit) {
    auto stream = connect(url, connect_timeout, io_timeout);
    if (stream) (*stream)->set_wait_limit(limit);
    return stream;
  }
};

} // namespace lm::core::net
