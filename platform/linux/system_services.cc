// Linux implementations of the clock, the random source and the machine facts.
#include "platform/linux/system_services.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/unicode.h"
#include "platform/clock.h"
#include "platform/machine_info.h"
#include "platform/random_source.h"

namespace lm::platform {

std::int64_t SystemClock::now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() {
  return std::chrono::steady_clock::now();
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

Result<void> SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorCode::kUnavailable, "getrandom: ", std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> LinuxMachineInfo::machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string id(unicode::trim_white_space(buffer.str()));
    if (!id.empty()) return id;
  }
  return fail(ErrorCode::kUnavailable, "machine id: /etc/machine-id is missing or empty");
}

Result<std::filesystem::path> LinuxMachineInfo::data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return fail(ErrorCode::kUnavailable, "data folder: neither XDG_DATA_HOME nor HOME is set");
}

} // namespace lm::platform
