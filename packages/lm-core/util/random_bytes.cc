#include "lm-core/util/random_bytes.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace lm::core {

void fill_random_or_abort(std::span<std::uint8_t> out) {
  // OpenSSL's generator is seeded from the operating system and is already what the TLS layer
  // draws from; handshake keys and frame masks need nothing stronger.
  if (out.size() > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    (void)std::fprintf(stderr, "platform RNG unavailable: RAND_bytes failed\n");
    std::abort();
  }
}

} // namespace lm::core
