// The device-factor commands in lm-invoke processes: keys survive a restart of the program, and
// a session without a usable Secret Service gets a clear answer instead of a hang.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "src/device_factor/base64url.h"
#include "tests/device_factor/p256_check.h"
#include "tests/support/test_support.h"

namespace lm::test {
namespace {

struct ProcessRun {
  int status = -1;
  std::vector<json::Value> answers;
  std::string stderr_text;
};

std::string shell_quoted(const std::string& s) {
  return "'" + s + "'";
}

// Runs `command` (a shell command line ending in a program that reads stdin) with `lines` as
// its input, bounded by a timeout so a hang fails the test instead of stalling the run.
ProcessRun run(const TempDir& scratch, const std::string& command,
               const std::vector<std::string>& lines) {
  static int counter = 0;
  std::string base = (scratch.path() / ("run" + std::to_string(counter++))).string();
  {
    std::ofstream in(base + ".in");
    for (const auto& line : lines) in << line << "\n";
  }
  std::string shell = "timeout 30 " + command + " < " + shell_quoted(base + ".in") + " 2> " +
                      shell_quoted(base + ".err");
  ProcessRun result;
  FILE* pipe = popen(shell.c_str(), "r");
  if (pipe == nullptr) return result;
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  result.status = pclose(pipe);
  std::istringstream lines_in(out);
  std::string line;
  while (std::getline(lines_in, line)) {
    auto v = json::parse_strict(line);
    EXPECT_TRUE(v) << line;
    if (v) result.answers.push_back(*v);
  }
  std::ifstream err(base + ".err");
  std::stringstream err_text;
  err_text << err.rdbuf();
  result.stderr_text = err_text.str();
  return result;
}

const std::vector<std::string> kPublicKeyAndSign = {
    R"({"cmd":"device_factor_public_key"})",
    R"({"cmd":"device_factor_sign","args":{"nonceB64url":"bm9uY2U"}})",
};

struct KeyReport {
  std::string jwk;
  std::string fingerprint;
  bool hardware = false;
  std::vector<std::uint8_t> signature;
};

KeyReport report_of(const ProcessRun& r) {
  EXPECT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_EQ(r.answers.size(), 2u) << r.stderr_text;
  if (r.answers.size() != 2 || !r.answers[0].contains("ok") || !r.answers[1].contains("ok")) {
    ADD_FAILURE() << "answers: " << (r.answers.empty() ? "none" : json::write(r.answers[0]));
    return {};
  }
  const json::Value& record = r.answers[0]["ok"];
  KeyReport out{record["publicKeyJwk"].get<std::string>(),
                record["fingerprint"].get<std::string>(),
                record["hardwareBacked"].get<bool>(),
                {}};
  auto sig = device_factor::base64url_decode(r.answers[1]["ok"].get<std::string>());
  EXPECT_TRUE(sig);
  if (sig) out.signature = *sig;
  std::string why;
  EXPECT_TRUE(verify_with_jwk(out.jwk, bytes_of("nonce"), out.signature, &why)) << why;
  return out;
}

bool has_session_bus() {
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

TEST(DeviceFactorProcess, TheKeySurvivesARestart) {
  if (!has_session_bus())
    GTEST_SKIP() << "no session bus (run under scripts/with-test-services.sh)";
  TempDir scratch;
  std::string command =
      "env XDG_DATA_HOME=" + shell_quoted(scratch.path().string()) + " " LM_INVOKE_PATH;
  KeyReport first = report_of(run(scratch, command, kPublicKeyAndSign));
  KeyReport second = report_of(run(scratch, command, kPublicKeyAndSign));
  EXPECT_EQ(second.jwk, first.jwk);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(second.hardware, first.hardware);
  // The software key signs deterministically, across processes too.
  if (!first.hardware) {
    EXPECT_EQ(second.signature, first.signature);
  }
}

TEST(DeviceFactorProcess, TheTpmKeySurvivesARestart) {
  const char* tcti = std::getenv("LM_TEST_TPM_TCTI");
  if (tcti == nullptr || !has_session_bus()) GTEST_SKIP() << "no TPM simulator or session bus";
  TempDir scratch;
  std::string command =
      "env XDG_DATA_HOME=" + shell_quoted(scratch.path().string()) + " " LM_INVOKE_TPM_PATH;
  ProcessRun first_run = run(scratch, command, kPublicKeyAndSign);
  KeyReport first = report_of(first_run);
  KeyReport second = report_of(run(scratch, command, kPublicKeyAndSign));
  EXPECT_TRUE(first.hardware);
  EXPECT_TRUE(second.hardware);
  EXPECT_EQ(second.jwk, first.jwk);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(first_run.stderr_text.find("[device-factor]"), std::string::npos)
      << first_run.stderr_text;
  EXPECT_TRUE(
      std::filesystem::exists(scratch.path() / "Loamstead" / "LoamsteadDeviceFactorP256.tpmkey"));
}

// The TPM stack is opened when the TPM is first wanted: a machine where it cannot be opened gets
// the software key, and the line on stderr names the library and the package to install.
TEST(DeviceFactorProcess, WithoutTheTpmLibrariesTheSoftwareKeyIsUsedAndTheLineSaysWhy) {
  const char* tcti = std::getenv("LM_TEST_TPM_TCTI");
  if (tcti == nullptr || !has_session_bus()) GTEST_SKIP() << "no TPM simulator or session bus";
  TempDir scratch;
  const std::filesystem::path libraries = scratch.path() / "lib";
  std::filesystem::create_directories(libraries);
  std::ofstream(libraries / "libtss2-esys.so.0") << "not a library\n";
  std::string command = "env XDG_DATA_HOME=" + shell_quoted(scratch.path().string()) +
                        " LD_LIBRARY_PATH=" + shell_quoted(libraries.string()) + " " +
                        LM_INVOKE_TPM_PATH;
  ProcessRun without = run(scratch, command, kPublicKeyAndSign);
  KeyReport software = report_of(without);
  EXPECT_FALSE(software.hardware);
  EXPECT_NE(without.stderr_text.find("TPM backend unavailable, using software key: open TPM "
                                     "provider: the TPM library cannot be loaded ("),
            std::string::npos)
      << without.stderr_text;
  EXPECT_NE(without.stderr_text.find("libtss2-esys.so.0"), std::string::npos);
  EXPECT_NE(without.stderr_text.find("install the package libtss2-esys-3.0.2-0"), std::string::npos)
      << without.stderr_text;
  // With the libraries in place the same machine answers from the TPM.
  command = "env XDG_DATA_HOME=" + shell_quoted(scratch.path().string()) + " " LM_INVOKE_TPM_PATH;
  EXPECT_TRUE(report_of(run(scratch, command, kPublicKeyAndSign)).hardware);
}

std::string only_error(const ProcessRun& r) {
  EXPECT_EQ(r.status, 0) << r.stderr_text;
  if (r.answers.size() != 1 || !r.answers[0].contains("err")) {
    ADD_FAILURE() << "expected one error answer; stderr: " << r.stderr_text;
    return {};
  }
  return r.answers[0]["err"].get<std::string>();
}

TEST(DeviceFactorProcess, WithoutASecretServiceTheAnswerSaysSo) {
  TempDir scratch;
  const std::vector<std::string> input = {R"({"cmd":"device_factor_public_key"})"};
  std::string home = shell_quoted(scratch.path().string());
  std::string bad_bus = only_error(
      run(scratch,
          "env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus XDG_DATA_HOME=" + home +
              " " LM_INVOKE_PATH,
          input));
  EXPECT_TRUE(bad_bus.starts_with("credential store: no Secret Service: ")) << bad_bus;
  std::string no_bus = only_error(run(scratch,
                                      "env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=" + home +
                                          " XDG_DATA_HOME=" + home + " " LM_INVOKE_PATH,
                                      input));
  EXPECT_TRUE(no_bus.starts_with("credential store: no session bus")) << no_bus;
}

// A missing keyring is refused; a locked one is handed to the desktop's real prompter, which
// cannot show its dialog without a display: that counts as declined, at once, with the words
// that say what to do. (tests/device_factor/locked_keyring_test.py answers the prompt.)
TEST(DeviceFactorProcess, AMissingKeyringIsRefusedAndALockedOneWithoutADisplayDeclined) {
  if (std::system(
          "command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") !=
      0) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
  }
  TempDir scratch;
  std::string home = scratch.path().string();
  std::filesystem::create_directories(scratch.path() / "run");
  std::filesystem::permissions(scratch.path() / "run", std::filesystem::perms::owner_all);
  std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + shell_quoted(home) +
                    " XDG_DATA_HOME=" + shell_quoted(home + "/.local/share") +
                    " XDG_RUNTIME_DIR=" + shell_quoted(home + "/run") + " ";
  auto session = [&](const std::string& keyring_start) {
    return env + "dbus-run-session -- sh -c " +
           shell_quoted(keyring_start + " >/dev/null 2>&1; exec " LM_INVOKE_PATH);
  };
  const std::vector<std::string> input = {R"({"cmd":"device_factor_public_key"})"};

  std::string missing =
      only_error(run(scratch, session("gnome-keyring-daemon --start --components=secrets"), input));
  EXPECT_TRUE(missing.starts_with("credential store: ")) << missing;

  // Create the login keyring (unlocked, in a first session), then meet it locked in a second.
  ProcessRun created = run(
      scratch, session("printf pw | gnome-keyring-daemon --unlock --components=secrets"), input);
  ASSERT_EQ(created.answers.size(), 1u) << created.stderr_text;
  ASSERT_TRUE(created.answers[0].contains("ok")) << json::write(created.answers[0]);
  std::string locked =
      only_error(run(scratch, session("gnome-keyring-daemon --start --components=secrets"), input));
  EXPECT_TRUE(
      locked.starts_with("credential store: the \"Login\" keyring is locked: it was not "
                         "unlocked (the unlock prompt was dismissed or could not be shown)"))
      << locked;
}

} // namespace
} // namespace lm::test
