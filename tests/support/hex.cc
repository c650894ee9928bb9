#include "tests/support/hex.h"

#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"
#include "base/hex.h"

namespace lm::test {
namespace {
int nibble(char c) {
  const int value = ascii::hex_value(c);
  if (value >= 0) return value;
  std::fprintf(stderr, "bad hex digit '%c'\n", c);
  std::abort();
}
} // namespace

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) std::abort();
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  return to_hex_lower(bytes);
}

} // namespace lm::test
