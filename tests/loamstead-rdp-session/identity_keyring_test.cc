// The identity's credential-store entry on the real Secret Service of the test session.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "identity_env.h"
#include "platform/linux/secret_credential_store.h"
#include "tests/support/base64_cases.h"

namespace lm::rdp_session {
namespace {

TEST(IdentityKeyring, EntryIsWrittenReadAndDeleted) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no session bus (run under scripts/with-test-services.sh)";
  }
  testing::IdentityEnv env;
  platform::SecretCredentialStore keyring;
  env.services.credentials = &keyring;
  const std::string app = "org.loamstead.test.keyring-entry." + std::to_string(getpid());
  const std::string account = keystore_account_name(app);

  test::CapturingSink sink;
  auto minted = IdentityStore::load_or_mint(app, env.services);
  ASSERT_TRUE(minted) << minted.error().display();
  EXPECT_TRUE(sink.events().empty()); // the entry write succeeded: no warning

  auto entry = keystore_read_identity(env.services, account);
  ASSERT_TRUE(entry && *entry) << (entry ? "none" : entry.error().display());
  EXPECT_EQ((*entry)->bundle, minted->bundle());

  // The file is a full copy; with it gone the entry alone brings the identity back.
  std::filesystem::remove(*identity_file_path(env.services, account));
  auto again = IdentityStore::load_or_mint(app, env.services);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->pubkey_hash_hex(), minted->pubkey_hash_hex());
  EXPECT_EQ(sink.events().at(0).field("message"), "rdp identity: loaded from OS keystore");

  ASSERT_TRUE(keystore_delete_identity(env.services, account));
  auto gone = keystore_read_identity(env.services, account);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(keystore_delete_identity(env.services, account));
}

// A damaged entry on the real Secret Service (v 2 and an empty secret) beside a good file: the
// file's identity is loaded, the entry is written back whole, and no new identity is minted.
TEST(IdentityKeyring, DamagedEntryBesideAGoodFileKeepsTheIdentity) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no session bus (run under scripts/with-test-services.sh)";
  }
  platform::SecretCredentialStore keyring;
  for (bool empty_kem : {true, false}) {
    SCOPED_TRACE(empty_kem ? "empty kem secret" : "empty sig secret");
    testing::IdentityEnv env;
    env.services.credentials = &keyring;
    const std::string app = "org.loamstead.test.keyring-mended." + std::to_string(getpid());
    const std::string account = keystore_account_name(app);
    const PersistedIdentity good = testing::minted_record(env.services);
    PersistedIdentity bad = good;
    (empty_kem ? bad.kem_sk_b64 : bad.sig_sk_b64).clear();
    ASSERT_TRUE(keyring.put(kKeystoreService, account, persisted_identity_to_json(bad).view()));
    ASSERT_TRUE(encrypt_identity_file(env.services, account, good));

    auto loaded = IdentityStore::load_or_mint(app, env.services);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->bundle(), good.bundle);
    auto entry = keystore_read_identity(env.services, account);
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ(**entry, good);
    auto file = decrypt_identity_file(env.services, account);
    ASSERT_TRUE(file && *file);
    EXPECT_EQ(**file, good);
    (void)keyring.erase(kKeystoreService, account);
  }
}

// A stored identity whose secret texts hold bytes of 0x80 and above is damaged, not a key of 0xFF
// bytes: the load fails with the decoder's error and both stored copies, the entry on the real
// Secret Service and the encrypted file, stay byte for byte as they were.
TEST(IdentityKeyring, DamagedSecretTextsFailTheLoadAndBothCopiesStay) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no session bus (run under scripts/with-test-services.sh)";
  }
  const std::string e_acutes(test::kSixtyFourEAcutes);
  struct Case {
    std::string name;
    void (*edit)(PersistedIdentity&, const std::string&);
    bool in_entry; // the record is in the credential store (else only in the file)
    std::string error;
  };
  const Case cases[] = {
      {"kem of 64 e-acutes", [](PersistedIdentity& p, const std::string& e) { p.kem_sk_b64 = e; },
       true,
       "identity error: kem sk b64: character at offset 0 is not in the standard base64 alphabet"},
      // 42 e-acutes and "Aw==": 88 characters that a lax decoder turns into a 64-byte blob.
      {"sig of e-acutes",
       [](PersistedIdentity& p, const std::string& e) { p.sig_sk_b64 = e.substr(0, 84) + "Aw=="; },
       true,
       "identity error: sig sk b64: character at offset 0 is not in the standard base64 alphabet"},
      {"kem with a-acute a-circumflex",
       [](PersistedIdentity& p, const std::string&) {
         p.kem_sk_b64.replace(64, 4, "\xc3\x81\xc3\x82");
       },
       true,
       "identity error: kem sk b64: character at offset 64 is not in the standard base64 alphabet"},
      {"kem of e-acutes in the file alone",
       [](PersistedIdentity& p, const std::string& e) { p.kem_sk_b64 = e; }, false,
       "identity error: kem sk b64: character at offset 0 is not in the standard base64 alphabet"},
  };
  platform::SecretCredentialStore keyring;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::IdentityEnv env;
    env.services.credentials = &keyring;
    const std::string app = "org.loamstead.test.keyring-damaged." + std::to_string(getpid());
    const std::string account = keystore_account_name(app);
    PersistedIdentity p = testing::minted_record(env.services);
    c.edit(p, e_acutes);
    (void)keyring.erase(kKeystoreService, account);
    if (c.in_entry) {
      ASSERT_TRUE(keyring.put(kKeystoreService, account, persisted_identity_to_json(p).view()));
    }
    ASSERT_TRUE(encrypt_identity_file(env.services, account, p));
    const auto file = *identity_file_path(env.services, account);
    const std::string file_before = testing::read_file(file);
    auto entry_text = [&]() -> std::string {
      auto got = keyring.get(kKeystoreService, account);
      if (!got) return "error " + got.error().message;
      return *got ? std::string((*got)->view()) : std::string("none");
    };
    const std::string entry_before = entry_text();
    ASSERT_EQ(entry_before == "none", !c.in_entry);

    auto loaded = IdentityStore::load_or_mint(app, env.services);
    EXPECT_FALSE(loaded) << "loaded " << loaded->pubkey_hash_hex();
    if (!loaded) {
      EXPECT_EQ(loaded.error().display(), c.error);
    }
    EXPECT_EQ(entry_text(), entry_before);
    EXPECT_EQ(testing::read_file(file), file_before);
    // Every later load fails the same way until the stored record changes.
    auto again = IdentityStore::load_or_mint(app, env.services);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().display(), c.error);
    }
    EXPECT_EQ(entry_text(), entry_before);
    EXPECT_EQ(testing::read_file(file), file_before);
    (void)keyring.erase(kKeystoreService, account);
  }
}

} // namespace
} // namespace lm::rdp_session
