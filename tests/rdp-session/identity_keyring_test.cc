// The identity's credential-store entry on the real Secret Service of the test session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "identity_env.h"
#include "platform/linux/secret_credential_store.h"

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
  EXPECT_TRUE(sink.events().empty());  // the entry write succeeded: no warning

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

}  // namespace
}  // namespace lm::rdp_session
