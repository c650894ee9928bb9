#include "src/fs/digest.h"

#include <openssl/crypto.h>

namespace lm::fs {

bool digest_matches(std::string_view supplied, std::string_view computed) {
  if (supplied.size() != computed.size()) return false;
  return CRYPTO_memcmp(supplied.data(), computed.data(), computed.size()) == 0;
}

} // namespace lm::fs
