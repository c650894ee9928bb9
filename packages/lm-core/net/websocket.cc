#include "lm-core/net/websocket.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/unicode.h"
#include "lm-core/util/random_bytes.h"

namespace lm::core::net {
namespace {

constexpr std::size_t kReceiveBufferBytes = std::size_t{64} * 1024;
// Payload bytes still wanted from which a read goes straight into the payload buffer.
constexpr std::size_t kDirectReadBytes = std::size_t{16} * 1024;
// The payload buffer grows with the bytes that arrive, never ahead by more than this, so a length
// field alone cannot make the client allocate.
constexpr std::size_t kPayloadGrowBytes = 1 << 20;

constexpr std::string_view kTarget = "websocket";
// One write of queued frames takes at most this much.
constexpr std::size_t kSendChunkBytes = std::size_t{16} * 1024;

bool is_time_out(const CoreError& error) {
  const IoError* io =
      error.get_if<CoreError::Unreachable>() != nullptr ? error.io_error() : nullptr;
  return io != nullptr &&
         (io->kind == IoErrorKind::kTimedOut || io->kind == IoErrorKind::kWouldBlock);
}

// UTF-8 validation with a fast path over ASCII blocks, the common case of relay messages.
bool is_valid_utf8_fast(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  constexpr std::size_t kBlock = 64;
  const char* p = bytes.data();
  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  while (pos < n) {
    if (pos + kBlock <= n) {
      std::uint64_t acc = 0;
      for (std::size_t i = 0; i < kBlock; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + pos + i, 8);
        acc |= word;
      }
      if ((acc & kHighBits) == 0) {
        pos += kBlock;
        continue;
      }
    }
    // Decode character by character up to the end of this block.
    const std::size_t stop = std::min(n, pos + kBlock);
    while (pos < stop) {
      if (static_cast<unsigned char>(p[pos]) < 0x80) {
        ++pos;
      } else if (!unicode::decode_utf8(bytes, pos)) {
        return false;
      }
    }
  }
  return true;
}

[[nodiscard]] CoreResult<WsMessage> make_data_message(std::uint8_t opcode, std::string bytes) {
  if (opcode != ws::kText) return WsMessage{WsMessage::Binary{std::move(bytes)}};
  if (!is_valid_utf8_fast(bytes)) {
    return core_fail(CoreError::other("websocket text frame was not valid UTF-8"));
  }
  return WsMessage{WsMessage::Text{std::move(bytes)}};
}

} // namespace

WebSocket::WebSocket(std::unique_ptr<ByteStream> stream, std::uint64_t max_frame_bytes,
                     std::uint64_t max_message_bytes)
    : stream_(std::move(stream)), max_frame_bytes_(max_frame_bytes),
      max_message_bytes_(max_message_bytes) {}

IoResult<void> WebSocket::send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  const ws::MaskKey mask = random_bytes<4>();
  std::array<std::uint8_t, ws::kMaxHeaderBytes> header{};
  const std::size_t header_bytes = ws::encode_frame_header(opcode, payload.size(), mask, header);
  // Header and masked payload in one buffer and one write: one segment for small frames.
  std::string frame(header_bytes + payload.size(), '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(frame.data());
  std::copy_n(header.begin(), header_bytes, out);
  std::copy(payload.begin(), payload.end(), out + header_bytes);
  ws::apply_mask({out + header_bytes, payload.size()}, mask);
  if (!send_now_ && out_start_ == out_.size()) {
    if (auto sent = write_all(*stream_, as_bytes(frame)); !sent) return sent;
    if (stream_->is_tls()) return stream_->flush();
    return {};
  }
  // Behind what is still queued: frames go out whole and in order.
  if (out_start_ == out_.size()) {
    out_ = std::move(frame);
    out_start_ = 0;
  } else {
    out_.append(frame);
  }
  return flush_pending(!send_now_);
}

IoResult<void> WebSocket::flush_pending(bool wait) {
  // Waiting writes for this flush only; with send_now the stream takes what it can at once.
  struct WriteMode {
    ByteStream& stream;
    bool restore;
    ~WriteMode() {
      if (restore) stream.set_write_now(true);
    }
  } mode{*stream_, wait && send_now_};
  if (mode.restore) stream_->set_write_now(false);
  while (out_start_ < out_.size()) {
    // A TLS write that could not go out is repeated with the same bytes.
    const std::size_t len =
        inflight_ != 0 ? inflight_ : std::min(out_.size() - out_start_, kSendChunkBytes);
    auto written = stream_->write(as_bytes(std::string_view(out_).substr(out_start_, len)));
    if (!written) {
      const IoErrorKind kind = written.error().kind;
      if (kind == IoErrorKind::kInterrupted) continue;
      if (kind == IoErrorKind::kWouldBlock && !wait) {
        inflight_ = len;
        return {};
      }
      return io_fail(std::move(written).error());
    }
    if (*written == 0)
      return io_fail(IoError::make(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    inflight_ = 0;
    out_start_ += *written;
  }
  out_.clear();
  out_.shrink_to_fit();
  out_start_ = 0;
  if (stream_->is_tls()) return stream_->flush();
  return {};
}

void WebSocket::set_send_now(bool on) {
  send_now_ = on;
  stream_->set_write_now(on);
}

void WebSocket::reset_receive_state() {
  frame_.reset();
  payload_.clear();
  started_ = false;
  assembly_.clear();
}

CoreResult<void> WebSocket::fill_receive_buffer() {
  if (rx_.size() != kReceiveBufferBytes) rx_.resize(kReceiveBufferBytes);
  if (rx_start_ == rx_end_) {
    rx_start_ = rx_end_ = 0;
  } else if (rx_end_ == rx_.size()) {
    std::memmove(rx_.data(), rx_.data() + rx_start_, rx_end_ - rx_start_);
    rx_end_ -= rx_start_;
    rx_start_ = 0;
  }
  for (;;) {
    auto got = stream_->read({rx_.data() + rx_end_, rx_.size() - rx_end_});
    if (got && *got > 0) {
      rx_end_ += *got;
      return {};
    }
    if (!got && got.error().kind == IoErrorKind::kInterrupted) continue;
    if (got) {
      return core_fail(CoreError::unreachable(
          kTarget, IoError::make(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer")));
    }
    return core_fail(CoreError::unreachable(kTarget, std::move(got).error()));
  }
}

CoreResult<void> WebSocket::read_frame() {
  while (!frame_) {
    const std::span<const std::uint8_t> buffered(rx_.data() + rx_start_, rx_end_ - rx_start_);
    if (auto header = ws::decode_frame_header(buffered)) {
      // Both caps are checked before any payload byte is read or any buffer sized.
      if (header->length > max_frame_bytes_) {
        return core_fail(CoreError::other(fmt::format("websocket frame of {} bytes exceeds cap {}",
                                                      header->length, max_frame_bytes_)));
      }
      const std::uint64_t assembled =
          header->opcode == ws::kContinuation && started_ ? assembly_.size() : 0;
      const bool data_frame = header->opcode <= ws::kBinary;
      if (data_frame &&
          header->length > max_message_bytes_ - std::min(assembled, max_message_bytes_)) {
        return core_fail(CoreError::other(fmt::format(
            "websocket message of more than {} bytes exceeds cap", max_message_bytes_)));
      }
      rx_start_ += header->header_bytes;
      frame_ = *header;
      payload_.clear();
      payload_.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(header->length, kPayloadGrowBytes)));
      break;
    }
    LM_TRY(fill_receive_buffer());
  }
  return read_payload();
}

CoreResult<void> WebSocket::read_payload() {
  const std::uint64_t length = frame_->length;
  while (payload_.size() < length) {
    const std::uint64_t need = length - payload_.size();
    if (rx_start_ < rx_end_) {
      const auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>(need, rx_end_ - rx_start_));
      payload_.append(reinterpret_cast<const char*>(rx_.data() + rx_start_), take);
      rx_start_ += take;
      continue;
    }
    if (need < kDirectReadBytes) {
      LM_TRY(fill_receive_buffer());
      continue;
    }
    const std::size_t old = payload_.size();
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(
        need, std::max<std::size_t>(kReceiveBufferBytes, std::min(old, kPayloadGrowBytes))));
    payload_.resize(old + step);
    auto got = stream_->read({reinterpret_cast<std::uint8_t*>(payload_.data() + old), step});
    payload_.resize(old + (got ? *got : 0));
    if (got && *got > 0) continue;
    if (!got && got.error().kind == IoErrorKind::kInterrupted) continue;
    if (got) {
      return core_fail(CoreError::unreachable(
          kTarget, IoError::make(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer")));
    }
    return core_fail(CoreError::unreachable(kTarget, std::move(got).error()));
  }
  if (frame_->masked) {
    ws::apply_mask({reinterpret_cast<std::uint8_t*>(payload_.data()), payload_.size()},
                   frame_->mask);
  }
  return {};
}

CoreResult<WsMessage> WebSocket::read_message() {
  for (;;) {
    if (auto read = read_frame(); !read) {
      if (!is_time_out(read.error())) reset_receive_state();
      return core_fail(std::move(read).error());
    }
    const ws::FrameHeader frame = *frame_;
    frame_.reset();
    std::string payload = std::move(payload_);
    payload_.clear();

    switch (frame.opcode) {
    case ws::kText:
    case ws::kBinary:
      if (frame.fin) {
        started_ = false;
        assembly_.clear();
        return make_data_message(frame.opcode, std::move(payload));
      }
      // A new start frame discards an unfinished message.
      assembly_ = std::move(payload);
      started_ = true;
      message_opcode_ = frame.opcode;
      continue;
    case ws::kContinuation:
      if (!started_)
        return core_fail(CoreError::other("websocket continuation without start frame"));
      assembly_.append(payload);
      if (!frame.fin) continue;
      started_ = false;
      return make_data_message(message_opcode_, std::exchange(assembly_, {}));
    case ws::kPing:
      if (auto sent = send_frame(ws::kPong, as_bytes(payload)); !sent) {
        reset_receive_state();
        return core_fail(CoreError::unreachable(kTarget, std::move(sent).error()));
      }
      continue;
    case ws::kPong:
      continue;
    case ws::kClose: {
      WsMessage::Close closing;
      if (payload.size() >= 2) {
        closing.code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                  static_cast<std::uint8_t>(payload[1]));
        closing.reason = unicode::to_utf8_lossy(std::string_view(payload).substr(2));
      }
      // The echo's own failure does not hide the peer's Close.
      (void)close(closing.code.value_or(1000), "");
      reset_receive_state();
      return WsMessage{std::move(closing)};
    }
    default:
      reset_receive_state();
      return core_fail(
          CoreError::other(fmt::format("unknown websocket opcode 0x{:x}", frame.opcode)));
    }
  }
}

RecvOutcome WebSocket::recv_text() {
  auto message = read_message();
  if (!message) {
    return {is_time_out(message.error()) ? RecvOutcome::Kind::kIdle : RecvOutcome::Kind::kClosed,
            {}};
  }
  if (auto* text = std::get_if<WsMessage::Text>(&message->value)) {
    return {RecvOutcome::Kind::kText, std::move(text->text)};
  }
  if (auto* binary = std::get_if<WsMessage::Binary>(&message->value)) {
    if (is_valid_utf8_fast(binary->bytes))
      return {RecvOutcome::Kind::kText, std::move(binary->bytes)};
    return {RecvOutcome::Kind::kIdle, {}};
  }
  return {RecvOutcome::Kind::kClosed, {}};
}

CoreResult<void> WebSocket::close(std::optional<std::uint16_t> code, std::string_view reason) {
  if (close_sent_) return {};
  close_sent_ = true;
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload.append(reason);
  }
  if (auto sent = send_frame(ws::kClose, as_bytes(payload)); !sent) {
    return core_fail(CoreError::unreachable(kTarget, std::move(sent).error()));
  }
  return {};
}

} // namespace lm::core::net
