#include "tests/support/session_sandbox.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace lm::test {

SessionSandbox::SessionSandbox() {
  const std::filesystem::path root = dir_.path();
  for (const char* sub : {"home/.config", "home/.local/share", "home/.cache", "run"}) {
    std::filesystem::create_directories(root / sub);
  }
  ::chmod((root / "run").c_str(), 0700);
  const std::string socket = (root / "run/bus").string();
  std::ofstream(root / "bus.conf")
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << socket << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  std::string conf = "--config-file=" + (root / "bus.conf").string();
  std::vector<std::string> argv = {"dbus-daemon", conf, "--nofork", "--nopidfile"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&bus_pid_, "dbus-daemon", nullptr, nullptr, args.data(), environ) != 0) {
    bus_pid_ = -1;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(socket)) {
      bus_address_ = "unix:path=" + socket;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SessionSandbox::~SessionSandbox() {
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    ::waitpid(bus_pid_, nullptr, 0);
  }
}

std::vector<std::string> SessionSandbox::env() const {
  const std::filesystem::path root = dir_.path();
  return {"HOME=" + (root / "home").string(),
          "XDG_CONFIG_HOME=" + config_home().string(),
          "XDG_DATA_HOME=" + data_home().string(),
          "XDG_CACHE_HOME=" + (root / "home/.cache").string(),
          "XDG_RUNTIME_DIR=" + (root / "run").string(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
}

void SessionSandbox::apply_to_this_process() const {
  for (const std::string& entry : env()) {
    std::size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

} // namespace lm::test
