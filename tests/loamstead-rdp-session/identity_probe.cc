// Test driver: loads (or mints) the device identity with the real Linux services (Secret
// Service, /etc/machine-id, $XDG_DATA_HOME), as a fresh process would, for the application
// identifier given as the argument, and prints its fingerprint (or the error) on one line; LOADS
// times over when given (a process to kill in the middle of its loads).
#include <cstdio>
#include <cstdlib>

#include "loamstead-rdp-session/identity/identity_store.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: rdp_session_identity_probe APP_ID [LOADS]\n");
    return 2;
  }
  const long loads = argc == 3 ? std::atol(argv[2]) : 1;
  lm::platform::LinuxPlatform platform;
  for (long i = 0; i < loads; ++i) {
    auto store = lm::rdp_session::IdentityStore::load_or_mint(argv[1], platform.services());
    if (!store) {
      std::printf("err %s\n", store.error().display().c_str());
      return 1;
    }
    std::printf("%s\n", store->pubkey_hash_hex().c_str());
    std::fflush(stdout);
  }
  return 0;
}
