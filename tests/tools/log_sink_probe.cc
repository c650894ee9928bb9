// A test helper process: installs the programs' log sink and emits one event per argument,
// "LEVEL=message" (LEVEL one of error, warn, info, debug), each with the field "detail" taken
// from LM_PROBE_DETAIL when set.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "platform/linux/glib_log_sink.h"

int main(int argc, char** argv) {
  lm::platform::install_glib_log_sink();
  const char* detail = std::getenv("LM_PROBE_DETAIL");
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    const std::string level = arg.substr(0, eq);
    lm::log::Level l = lm::log::Level::kInfo;
    if (level == "error")
      l = lm::log::Level::kError;
    else if (level == "warn")
      l = lm::log::Level::kWarn;
    else if (level == "info")
      l = lm::log::Level::kInfo;
    else if (level == "debug")
      l = lm::log::Level::kDebug;
    else
      return 2;
    if (detail != nullptr) {
      lm::log::emit("loamstead_probe", l, {{"message", arg.substr(eq + 1)}, {"detail", detail}});
    } else {
      lm::log::emit("loamstead_probe", l, {{"message", arg.substr(eq + 1)}});
    }
  }
  return 0;
}
