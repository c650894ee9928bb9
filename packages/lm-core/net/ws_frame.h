// WebSocket frame headers on the wire (RFC 6455 section 5.2): decoding what the server sends,
// encoding the client's masked frames, and the masking itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace lm::core::net::ws {

inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;

inline constexpr std::size_t kMaxHeaderBytes = 14;

using MaskKey = std::array<std::uint8_t, 4>;

struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0; // bits 6..4 of byte 0, as received (not acted on)
  std::uint8_t opcode = 0;
  bool masked = false;
  MaskKey mask{};
  std::uint64_t length = 0;     // payload bytes, all 64 bits of the long form
  std::size_t header_bytes = 0; // 2 to 14

  // "fin=1 rsv=0 op=1 mask=0 len=5 hdr=2" for test comparisons.
  std::string dump() const;
};

// The header at the start of `bytes`, or nullopt while the bytes do not yet hold all of it.
// Non-minimal length forms are accepted.
std::optional<FrameHeader> decode_frame_header(std::span<const std::uint8_t> bytes);

// A client frame header: FIN set, RSV clear, MASK set, the shortest length form, then `mask`.
// Returns the bytes used of `out` (6, 8 or 14).
std::size_t encode_frame_header(std::uint8_t opcode, std::uint64_t length, const MaskKey& mask,
                                std::array<std::uint8_t, kMaxHeaderBytes>& out);

// XORs `data` with the key, `offset` being the position of data[0] within the payload.
void apply_mask(std::span<std::uint8_t> data, const MaskKey& mask, std::uint64_t offset = 0);

} // namespace lm::core::net::ws
