// Bodies of the service commands: the helper program "loamstead-rdp-service-install" beside the
// executable installs, removes and queries the remote-desktop service. One verb in, one JSON
// value on standard output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "src/rdp/commands/helper_process.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm::rdp {

inline constexpr std::string_view kServiceHelperName = "loamstead-rdp-service-install";

struct ServiceStatus {
  bool installed = false;
  bool running = false;
  std::string mode = "system";
  std::string detail;
};

// {"installed":…,"running":…,"mode":…,"detail":…} in that order.
std::string write_service_status(const ServiceStatus& status);

// Where the helper is looked for and how long it may run.
struct ServiceHelper {
  // The running executable's path; empty means "read /proc/self/exe".
  std::filesystem::path executable;
  RunLimits limits;

  // Runs the helper with `verb` and returns its parsed standard output.
  [[nodiscard]] RdpResult<json::Generic> run(std::string_view verb) const;
  // The "status" run read into a ServiceStatus.
  [[nodiscard]] RdpResult<ServiceStatus> read_status() const;
};

// rdp_service_install / rdp_service_uninstall / rdp_service_status: the status as JSON text.
[[nodiscard]] RdpResult<std::string> service_install(const ServiceHelper& helper);
[[nodiscard]] RdpResult<std::string> service_uninstall(const ServiceHelper& helper);
[[nodiscard]] RdpResult<std::string> service_status(const ServiceHelper& helper);

} // namespace lm::rdp
