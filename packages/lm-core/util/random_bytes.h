// Fixed-size random byte arrays from the operating system's random source, for WebSocket keys and
// masks. There is no error result: a random source that fails ends the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lm::core {

// Fills `out` from OpenSSL's generator (seeded by the operating system). When it fails, writes
// "platform RNG unavailable: " and the cause to standard error and aborts. Any thread.
void fill_random_or_abort(std::span<std::uint8_t> out);

template <std::size_t N> std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  fill_random_or_abort(out);
  return out;
}

} // namespace lm::core
