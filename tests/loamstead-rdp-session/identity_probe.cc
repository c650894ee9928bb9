// Test driver: loads (or mints) the device identity with the real Linux services (Secret
// Service, /etc/machine-id, $XDG_DATA_HOME), as a fresh process would, for the application
// identifier given as the argument, and prints its fingerprint (or the error) on one line.
#include <cstdio>

#include "loamstead-rdp-session/identity/identity_store.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rdp_session_identity_probe APP_ID\n");
    return 2;
  }
  lm::platform::LinuxPlatform platform;
  auto store = lm::rdp_session::IdentityStore::load_or_mint(argv[1], platform.services());
  if (!store) {
    std::printf("err %s\n", store.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", store->pubkey_hash_hex().c_str());
  return 0;
}
