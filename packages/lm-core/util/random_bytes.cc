#include "lm-core/util/random_bytes.h"

#include <cstdio>
#include <cstdlib>

#include "platform/random_source.h"

namespace lm::core {

void fill_random_or_abort(std::span<std::uint8_t> out) {
  platform::SystemRandom source;
  if (auto filled = source.fill(out); !filled) {
    std::fprintf(stderr, "platform RNG unavailable: %s\n", filled.error().message.c_str());
    std::abort();
  }
}

}  // namespace lm::core
