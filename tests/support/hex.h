// Hex text to bytes and back, for known-answer tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lm::test {

// Upper- or lower-case digits; aborts the test program on a malformed text (a broken fixture).
std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes); // lower case

} // namespace lm::test
