#include "loamstead-rdp-crypto/secret_array.h"

#include <sodium.h>

namespace lm::rdp_crypto {

void wipe_bytes(void* bytes, std::size_t size) {
  sodium_memzero(bytes, size);
}

bool equal_in_constant_time(const void* a, const void* b, std::size_t size) {
  return sodium_memcmp(a, b, size) == 0;
}

} // namespace lm::rdp_crypto
