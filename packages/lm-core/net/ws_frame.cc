#include "lm-core/net/ws_frame.h"

#include <cstring>

#include <fmt/format.h>

namespace lm::core::net::ws {

std::string FrameHeader::dump() const {
  return fmt::format("fin={} rsv={} op={:x} mask={} len={} hdr={}", fin ? 1 : 0, rsv, opcode,
                     masked ? 1 : 0, length, header_bytes);
}

std::optional<FrameHeader> decode_frame_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (bytes[0] & 0x80) != 0;
  h.rsv = static_cast<std::uint8_t>((bytes[0] >> 4) & 0x7);
  h.opcode = bytes[0] & 0x0F;
  h.masked = (bytes[1] & 0x80) != 0;
  const std::uint8_t code = bytes[1] & 0x7F;
  std::size_t pos = 2;
  std::size_t extended = code == 126 ? 2 : code == 127 ? 8 : 0;
  if (bytes.size() < pos + extended) return std::nullopt;
  if (extended == 0) {
    h.length = code;
  } else {
    for (std::size_t i = 0; i < extended; ++i) h.length = (h.length << 8) | bytes[pos + i];
  }
  pos += extended;
  if (h.masked) {
    if (bytes.size() < pos + 4) return std::nullopt;
    std::memcpy(h.mask.data(), bytes.data() + pos, 4);
    pos += 4;
  }
  h.header_bytes = pos;
  return h;
}

std::size_t encode_frame_header(std::uint8_t opcode, std::uint64_t length, const MaskKey& mask,
                                std::array<std::uint8_t, kMaxHeaderBytes>& out) {
  out[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
  std::size_t pos = 2;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    pos = 4;
  } else {
    out[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    pos = 10;
  }
  std::memcpy(out.data() + pos, mask.data(), 4);
  return pos + 4;
}

void apply_mask(std::span<std::uint8_t> data, const MaskKey& mask, std::uint64_t offset) {
  std::size_t i = 0;
  const std::size_t n = data.size();
  // Align the key to the payload position, then XOR eight bytes at a time.
  std::uint8_t key[8];
  for (int k = 0; k < 8; ++k) key[k] = mask[(offset + static_cast<std::uint64_t>(k)) % 4];
  std::uint64_t wide;
  std::memcpy(&wide, key, 8);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data.data() + i, 8);
    chunk ^= wide;
    std::memcpy(data.data() + i, &chunk, 8);
  }
  for (; i < n; ++i) data[i] ^= key[i % 8];
}

} // namespace lm::core::net::ws
