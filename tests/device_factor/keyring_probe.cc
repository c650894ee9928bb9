// The credential store with a prompt time-out of the caller's choosing, for tests of the unlock
// prompt that must not wait the program's two minutes: `keyring_probe MILLISECONDS` reads one
// entry and prints "ok" or the error's message. `keyring_probe prepare` only opens the store
// ahead, as the program does at its start, and prints "prepared".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/linux/secret_credential_store.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "prepare") {
    lm::platform::SecretCredentialStore store;
    store.prepare();
    (void)std::printf("prepared\n");
    return 0;
  }
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: keyring_probe MILLISECONDS\n");
    return 2;
  }
  lm::platform::SecretCredentialStore::Options options;
  options.prompt_timeout = std::chrono::milliseconds(std::strtol(argv[1], nullptr, 10));
  lm::platform::SecretCredentialStore store(options);
  auto got = store.get("org.loamstead.test.probe", "a");
  (void)std::printf("%s\n", got ? "ok" : got.error().message.c_str());
  return 0;
}
