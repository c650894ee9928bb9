#include "src/commands/error_objects.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "src/fs/fs_error.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm::app {

std::string fs_error_object(const fs::FsError& error) {
  json::Generic out = json::Generic::object();
  out["code"] = std::string(error.code());
  out["message"] = error.display();
  if (error.kind == fs::FsErrorKind::kConfinementViolation) {
    out["failure_reason"] = std::string(path::failure_reason_text(error.confinement.reason));
  }
  return json::write(out);
}

std::string rdp_error_object(std::string_view code, std::string_view message,
                             std::string_view hint) {
  json::Generic out = json::Generic::object();
  out["code"] = std::string(code);
  out["message"] = std::string(message);
  out["hint"] = std::string(hint);
  return json::write(out);
}

std::string rdp_error_to_invoke_error(const rdp::RdpCommandError& error) {
  return rdp_error_object(error.page_code(), error.display(), error.hint());
}

std::string unparsable_args_text(std::string_view command, std::string_view cause) {
  return fmt::format("invalid args for command `{}`: {}", command, cause);
}

std::string internal_error_text(std::string_view command) {
  return fmt::format("{}: internal error", command);
}

std::string not_available_text(std::string_view command) {
  return fmt::format("{}: not available in this build", command);
}

} // namespace lm::app
