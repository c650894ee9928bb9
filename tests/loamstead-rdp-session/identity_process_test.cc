// Separate processes, one after the other, see the same identity: through the encrypted file
// when no Secret Service can be reached, and through the real Secret Service entry when it can.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "loamstead-rdp-session/identity/identity_store.h"
#include "loamstead-rdp-session/identity/keystore_entry.h"
#include "platform/linux/secret_credential_store.h"
#include "tests/support/test_support.h"

namespace {

std::string run_probe(const std::string& env, const std::filesystem::path& data_home,
                      const std::string& app_id) {
  std::string cmd = "env " + env + " XDG_DATA_HOME='" + data_home.string() +
                    "' '" LM_IDENTITY_PROBE "' '" + app_id + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  int status = pclose(p);
  return (status == 0 ? "" : "exit " + std::to_string(status) + ": ") + out;
}

std::string unique_app_id(const char* what) {
  return std::string("org.loamstead.test.") + what + "." + std::to_string(getpid());
}

TEST(IdentityAcrossProcesses, FileRoadWithoutASecretService) {
  const std::string no_bus = "-u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=";
  const std::string app = unique_app_id("file");
  lm::test::TempDir home;
  std::string first = run_probe(no_bus, home.path(), app);
  ASSERT_EQ(first.size(), 65u) << first; // 64 hex digits and a line feed
  EXPECT_EQ(run_probe(no_bus, home.path(), app), first);
  lm::test::TempDir other;
  EXPECT_NE(run_probe(no_bus, other.path(), app), first); // another data folder, another identity
}

TEST(IdentityAcrossProcesses, SecretServiceRoad) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no session bus (run under scripts/with-test-services.sh)";
  }
  const std::string app = unique_app_id("keyring");
  // Two data folders: the second process has no file, so the identity can only come from the entry.
  lm::test::TempDir first_home, second_home;
  std::string first = run_probe("", first_home.path(), app);
  ASSERT_EQ(first.size(), 65u) << first;
  EXPECT_EQ(run_probe("", second_home.path(), app), first);

  lm::platform::SecretCredentialStore store;
  lm::platform::Platform services;
  services.credentials = &store;
  EXPECT_TRUE(lm::rdp_session::keystore_delete_identity(
      services, lm::rdp_session::keystore_account_name(app)));
}

} // namespace
