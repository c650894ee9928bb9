// Separate processes, one after the other, see the same identity: through the encrypted file
// when no Secret Service can be reached, and through the real Secret Service entry when it can;
// processes killed in the middle of their loads lose nothing and leave nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

extern "C" char** environ;

// Starts the probe for `loads` loads on the file road, its output discarded; returns its pid.
pid_t start_probe(const std::filesystem::path& data_home, const std::string& app_id, int loads) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("XDG_DATA_HOME=") ||
        entry.starts_with("XDG_RUNTIME_DIR="))
      continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("XDG_DATA_HOME=" + data_home.string());
  env_text.push_back("XDG_RUNTIME_DIR=");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = LM_IDENTITY_PROBE, app = app_id, count = std::to_string(loads);
  char* argv[] = {program.data(), app.data(), count.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Killed at random points of its loads, again and again, the store leaves nothing in its folder
// but the identity file and the salt (a temporary file beside the identity is a sealed copy of
// it), and never loses the identity.
TEST(IdentityAcrossProcesses, KillsDuringLoadsLeaveOnlyTheStoresTwoFiles) {
  const std::string no_bus = "-u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=";
  const std::string app = unique_app_id("kills");
  lm::test::TempDir home;
  const std::string first = run_probe(no_bus, home.path(), app);
  ASSERT_EQ(first.size(), 65u) << first;
  const std::filesystem::path folder = home.path() / "Loamstead";
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    kept.push_back(e.path().filename().string());
  ASSERT_EQ(kept.size(), 2u); // the identity file and the salt
  // A copy an earlier crash left behind goes too.
  for (const std::string& name : kept) {
    std::ofstream(folder / ("." + name + ".Ab12Cd")) << "left behind";
  }

  constexpr int kKills = 100;
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> delay_ms(0, 150);
  int killed_alive = 0;
  for (int i = 0; i < kKills; ++i) {
    const pid_t pid = start_probe(home.path(), app, 1000);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    killed_alive += WIFSIGNALED(status) ? 1 : 0;
  }
  EXPECT_EQ(killed_alive, kKills); // every probe was still loading when it was killed

  EXPECT_EQ(run_probe(no_bus, home.path(), app), first); // the same identity throughout
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name != kept[0] && name != kept[1]) left.push_back(name);
  }
  std::printf("%d kills during identity loads: %zu files left beside the store's two\n", kKills,
              left.size());
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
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
