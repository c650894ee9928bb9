#include "src/commands/error_objects.h"

#include <fmt/format.h>

#include "base/json/writer.h"
#include "src/fs/fs_error.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm::app {

std::string fs_error_object(const fs::FsError& error) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("code", error.code());
  if (error.kind == fs::FsErrorKind::kConfinementViolation) {
    w.field("failure_reason", path::failure_reason_text(error.confinement.reason));
  }
  w.field("message", error.display());
  w.close_object();
  return out;
}

std::string rdp_error_object(std::string_view code, std::string_view message,
                             std::string_view hint) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("code", code);
  w.field("hint", hint);
  w.field("message", message);
  w.close_object();
  return out;
}

std::string rdp_error_to_invoke_error(const rdp::RdpCommandError& error) {
  return rdp_error_object(error.page_code(), error.display(), error.hint());
}

std::string unparsable_args_text(std::string_view command, std::string_view cause) {
  return platform::invalid_args_text(command, {}, cause);
}

std::string internal_error_text(std::string_view command) {
  return fmt::format("{}: internal error", command);
}

} // namespace lm::app
