// The credential store with a prompt time-out of the caller's choosing, for tests of the unlock
// prompt that must not wait the program's two minutes: `keyring_probe MILLISECONDS` reads one
// entry and prints "ok" or the error's message.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/secret_credential_store.h"

int main(int argc, char** argv) {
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
