// Lower-case hexadecimal text of bytes (digests, fingerprints, file-name stems).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lm {

inline std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

} // namespace lm
