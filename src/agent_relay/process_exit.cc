#include "src/agent_relay/process_exit.h"

#include <openssl/crypto.h>

namespace lm::agent_relay {

void keep_libraries_through_exit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace lm::agent_relay
