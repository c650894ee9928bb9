// Test driver: loads (or mints) the device identity with the real Linux services, as a fresh
// process would, and prints its fingerprint (or the error) on one line.
#include <cstdio>

#include "loamstead-rdp-session/identity/identity_store.h"
#include "platform/linux/linux_platform.h"

int main() {
  lm::platform::LinuxPlatform platform;
  auto store = lm::rdp_session::IdentityStore::load_or_mint("org.loamstead.app", platform.services());
  if (!store) {
    std::printf("err %s\n", store.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", store->pubkey_hash_hex().c_str());
  return 0;
}
