// A private data folder, machine, credential store and clock for one identity test.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "loamstead-rdp-session/identity/identity_file.h"
#include "loamstead-rdp-session/identity/identity_store.h"
#include "loamstead-rdp-session/identity/keystore_entry.h"
#include "loamstead-rdp-session/identity/persisted_identity.h"
#include "platform/platform.h"
#include "platform/random_source.h"
#include "tests/support/identity_fakes.h"
#include "tests/support/sodium_random.h"
#include "tests/support/test_support.h"

namespace lm::rdp_session::testing {

inline constexpr std::string_view kAccount = "pq-identity-v1:org.loamstead.app";

struct IdentityEnv {
  test::TempDir dir;
  test::StaticMachineInfo machine{"0123456789abcdef0123456789abcdef", dir.path() / "share"};
  test::MemoryCredentialStore store;
  test::SodiumRandom random;
  test::StoppedClock clock{1'700'000'000'500};
  platform::Platform services{&clock, &random, &machine, &store};

  std::filesystem::path folder() const { return dir.path() / "share" / "Loamstead"; }
  std::filesystem::path file() const { return *identity_file_path(services, kAccount); }
  std::filesystem::path salt() const { return folder() / "rdp-identity.salt"; }

  std::string entry() const {
    auto it = store.entries.find({std::string(kKeystoreService), std::string(kAccount)});
    return it == store.entries.end() ? std::string() : it->second;
  }
  void set_entry(std::string text) {
    store.entries[{std::string(kKeystoreService), std::string(kAccount)}] = std::move(text);
  }
  void set_entry(const PersistedIdentity& p) {
    set_entry(std::string(persisted_identity_to_json(p).view()));
  }
};

// A freshly minted identity as its stored record.
inline PersistedIdentity minted_record(const platform::Platform& services) {
  auto state = mint_identity(services);
  return to_persisted_identity(state->bundle, state->chain, state->kem_secret, state->sig_secret);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

} // namespace lm::rdp_session::testing
