// A random source for the tests of pure packages: libsodium's generator, so those tests link no
// platform implementation. Header-only; a test that includes it links libsodium itself.
#pragma once

#include <sodium.h>

#include "platform/random_source.h"

namespace lm::test {

class SodiumRandom final : public platform::RandomSource {
public:
  [[nodiscard]] Result<void> fill(std::span<std::uint8_t> out) override {
    randombytes_buf(out.data(), out.size());
    return {};
  }
};

} // namespace lm::test
