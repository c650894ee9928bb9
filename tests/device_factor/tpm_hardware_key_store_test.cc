// The TPM key store against the swtpm simulator of the test session.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "base/json/json.h"
#include "platform/linux/tpm_hardware_key_store.h"
#include "platform/linux/tpm_session.h"
#include "src/device_factor/base64url.h"
#include "src/device_factor/device_factor.h"
#include "tests/device_factor/p256_check.h"
#include "tests/support/fake_hardware_keys.h"
#include "tests/support/test_support.h"

namespace lm::platform {
namespace {

using test::bytes_of;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class TpmStore : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tcti = std::getenv("LM_TEST_TPM_TCTI");
    if (tcti == nullptr || tcti[0] == '\0')
      GTEST_SKIP() << "no TPM simulator (run under scripts/with-test-services.sh)";
    store_ = std::make_unique<TpmHardwareKeyStore>(machine_, std::string(tcti));
  }
  std::filesystem::path key_file(std::string_view name) const {
    return dir_.path() / "Loamstead" / (std::string(name) + ".tpmkey");
  }

  // Opens `name` and answers its JWK, checking a signature of it with OpenSSL on the way.
  std::string open_and_check(std::string_view name) {
    auto key = store_->open_or_create(name);
    if (!key) {
      ADD_FAILURE() << key.error().message;
      return {};
    }
    device_factor::TpmDeviceKey device_key(std::move(*key));
    auto jwk = device_key.public_jwk();
    auto sig = device_key.sign(bytes_of("challenge"));
    EXPECT_TRUE(jwk && sig);
    if (!jwk || !sig) return {};
    std::string why;
    EXPECT_TRUE(test::verify_with_jwk(*jwk, bytes_of("challenge"), *sig, &why)) << why;
    EXPECT_FALSE(test::verify_with_jwk(*jwk, bytes_of("challengf"), *sig));
    return *jwk;
  }

  test::TempDir dir_;
  test::FolderMachineInfo machine_{dir_.path()};
  std::unique_ptr<TpmHardwareKeyStore> store_;
};

TEST_F(TpmStore, CreatesTheKeyOnceAndKeepsItInAPrivateFile) {
  EXPECT_TRUE(store_->available());
  std::string first = open_and_check("TestKey");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(mode_of(key_file("TestKey")), 0600u);
  EXPECT_EQ(mode_of(dir_.path() / "Loamstead"), 0700u);
  std::string blob = read_file(key_file("TestKey"));

  EXPECT_EQ(open_and_check("TestKey"), first);
  EXPECT_EQ(read_file(key_file("TestKey")), blob);
  // Another name is another key; no temporary files are left beside them.
  EXPECT_NE(open_and_check("OtherKey"), first);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "Loamstead")) {
    EXPECT_EQ(entry.path().extension(), ".tpmkey") << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST_F(TpmStore, RepeatedUseLeavesNoTransientObjectsBehind) {
  // The simulator has three object slots and no resource manager: a leak on any path would make
  // later loads fail with "out of memory for object contexts".
  ASSERT_FALSE(open_and_check("Repeat").empty());
  write_file(key_file("Broken"), "LMTPMKEY\x01 damaged");
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(store_->open_or_create("Broken"));
    EXPECT_FALSE(open_and_check("Repeat").empty());
  }
}

TEST_F(TpmStore, ADamagedKeyFileIsReportedAndNeverReplaced) {
  ASSERT_FALSE(open_and_check("Good").empty());
  const std::string good = read_file(key_file("Good"));
  std::string flipped = good;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x01); // inside the wrapped private part
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view message_part;
  };
  const Case cases[] = {
      {"empty", "", "not a key file of this program"},
      {"foreign", "-----BEGIN PRIVATE KEY-----", "not a key file of this program"},
      {"truncated", good.substr(0, good.size() - 10), "damaged key file"},
      {"trailing", good + "x", "damaged key file: trailing bytes"},
      {"tampered", flipped, "open TPM key: load: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(key_file("Damaged"), c.bytes);
    for (int call = 0; call < 2; ++call) {
      auto key = store_->open_or_create("Damaged");
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().message.starts_with("open TPM key: ")) << key.error().message;
      EXPECT_NE(key.error().message.find(c.message_part), std::string::npos) << key.error().message;
      EXPECT_EQ(read_file(key_file("Damaged")), c.bytes);
    }
  }
  EXPECT_EQ(read_file(key_file("Good")), good);
}

TEST_F(TpmStore, AnUnreachableTpmIsAProviderError) {
  TpmHardwareKeyStore nowhere(machine_, std::string("swtpm:host=127.0.0.1,port=1"));
  EXPECT_FALSE(nowhere.available());
  auto key = nowhere.open_or_create("TestKey");
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().message.starts_with("open TPM provider: ")) << key.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Loamstead"));

  TpmHardwareKeyStore unknown(machine_, std::string("no-such-tcti"));
  EXPECT_FALSE(unknown.open_or_create("TestKey"));
}

TEST_F(TpmStore, KeyNamesAreFileNamesOnly) {
  for (std::string_view name :
       {std::string_view(""), std::string_view("../escape"), std::string_view("a/b"),
        std::string_view(".hidden"), std::string_view("nul\0", 4)}) {
    SCOPED_TRACE(name);
    auto key = store_->open_or_create(name);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "open TPM key: invalid key name");
  }
}

TEST_F(TpmStore, TheDeviceFactorUsesTheTpmKeyWithoutFallingBack) {
  test::MemoryCredentialStore credentials;
  test::FixedRandom random;
  std::ostringstream diagnostics;
  device_factor::Services services{store_.get(), &credentials, &random, &diagnostics};
  auto record = device_factor::public_key_record(services);
  ASSERT_TRUE(record) << record.error().message;
  auto parsed = json::parse_strict(*record);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE((*parsed)["hardwareBacked"].get<bool>());
  std::string jwk = (*parsed)["publicKeyJwk"].get<std::string>();

  for (int i = 0; i < 2; ++i) {
    auto signature = device_factor::sign_nonce(services, "bm9uY2U");
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(signature->size(), 86u);
    auto bytes = device_factor::base64url_decode(*signature);
    ASSERT_TRUE(bytes);
    std::string why;
    EXPECT_TRUE(test::verify_with_jwk(jwk, bytes_of("nonce"), *bytes, &why)) << why;
  }
  EXPECT_EQ(diagnostics.str(), "");
  EXPECT_EQ(credentials.entries.size(), 1u); // the fingerprint only
  EXPECT_TRUE(std::filesystem::exists(key_file("LoamsteadDeviceFactorP256")));
}

} // namespace
} // namespace lm::platform

namespace lm::platform::tpm {
namespace {

TEST(TpmDevice, TheCauseNamesTheDeviceAndWhatToDo) {
  test::TempDir dir;
  const Error tss{ErrorCode::kUnavailable, "tcti:IO failure (0x000a000a)"};
  const std::string missing = (dir.path() / "tpmrm9").string();
  EXPECT_EQ(describe_tpm_device(missing, tss),
            missing + " does not exist (no TPM 2.0 in this machine, or its driver is not loaded)");

  const std::string present = (dir.path() / "tpmrm0").string();
  std::ofstream(present) << "";
  EXPECT_EQ(describe_tpm_device(present, tss), present + ": tcti:IO failure (0x000a000a)");

  ASSERT_EQ(::chmod(present.c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(describe_tpm_device(present, tss),
              "no read and write access to " + present +
                  " (add this user to the group that owns it, tss on Debian, and log in again)");
  }
}

TEST(TpmDevice, WithoutATpmTheProviderErrorNamesTheKernelDevice) {
  if (std::filesystem::exists(kTpmDevice)) GTEST_SKIP() << "this machine has " << kTpmDevice;
  auto connection = connect(std::nullopt);
  if (connection) GTEST_SKIP() << "the TCTI loader found a TPM elsewhere";
  EXPECT_TRUE(connection.error().message.starts_with(
      "open TPM provider: /dev/tpmrm0 does not exist (no TPM 2.0 in this machine, or its driver "
      "is not loaded); the TCTI loader found no other TPM either ("))
      << connection.error().message;
}

// Two free loopback ports in a row (the simulator's server port, then its control port).
std::optional<int> free_port_pair() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    const int port = ntohs(a.sin_port);
    ::close(fd);
    if (port >= 65535) continue;
    bool both_free = true;
    for (int p : {port, port + 1}) {
      int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      a.sin_port = htons(static_cast<std::uint16_t>(p));
      both_free =
          both_free && probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (probe >= 0) ::close(probe);
    }
    if (both_free) return port;
  }
  return std::nullopt;
}

// Each call connects afresh, although the TCTI modules stay loaded between calls: a TPM that
// was unreachable at one call and starts before the next is found by it.
TEST(TpmStoreAppearing, ATpmThatStartsAfterAFailedCallIsFoundByTheNextOne) {
  if (std::system("command -v swtpm >/dev/null 2>&1") != 0) GTEST_SKIP() << "swtpm not installed";
  const std::optional<int> port = free_port_pair();
  ASSERT_TRUE(port.has_value());
  test::TempDir home;
  test::TempDir state;
  test::FolderMachineInfo machine{home.path()};
  TpmHardwareKeyStore store(machine, "swtpm:host=127.0.0.1,port=" + std::to_string(*port));
  auto before = store.open_or_create("Appearing");
  ASSERT_FALSE(before) << "nothing listens on port " << *port << " yet";
  EXPECT_NE(before.error().message.find("open TPM provider"), std::string::npos)
      << before.error().message;

  const std::string tpmstate = "dir=" + state.path().string();
  const std::string server = "type=tcp,port=" + std::to_string(*port) + ",bindaddr=127.0.0.1";
  const std::string ctrl = "type=tcp,port=" + std::to_string(*port + 1) + ",bindaddr=127.0.0.1";
  std::vector<std::string> args = {"swtpm",
                                   "socket",
                                   "--tpm2",
                                   "--tpmstate",
                                   tpmstate,
                                   "--server",
                                   server,
                                   "--ctrl",
                                   ctrl,
                                   "--flags",
                                   "not-need-init,startup-clear"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "swtpm", nullptr, nullptr, argv.data(), environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  Result<std::unique_ptr<HardwareKey>> after = fail(ErrorCode::kUnavailable, "not tried");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    after = store.open_or_create("Appearing");
    if (after) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(after) << after.error().message;
  device_factor::TpmDeviceKey key(std::move(*after));
  EXPECT_TRUE(key.public_jwk());
}

} // namespace
} // namespace lm::platform::tpm
