#include "src/rdp/commands/service_commands.h"

#include <system_error>

#include <fmt/format.h>

#include "base/json/writer.h"
#include "base/unicode.h"
#include "src/rdp/api_client/reply_rules.h"
#include "src/rdp/commands/arg_rules.h"

namespace lm::rdp {
namespace {

// Helper output echoed into a message is cut to this many bytes.
constexpr std::size_t kMaxEchoedOutputBytes = 4096;

std::string echoed(std::string_view bytes) {
  return api::truncate_with_ellipsis(unicode::to_utf8_lossy(bytes), kMaxEchoedOutputBytes);
}

std::string exit_code_text(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

const json::Generic* member(const json::Generic& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json::Generic& value, std::string_view name) {
  const json::Generic* m = member(value, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

[[nodiscard]] RdpResult<std::filesystem::path> executable_path(const ServiceHelper& helper) {
  if (!helper.executable.empty()) return helper.executable;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return session_failure("current_exe: " + ec.message());
  return path;
}

[[nodiscard]] RdpResult<std::string> change_then_status(const ServiceHelper& helper,
                                                        std::string_view verb,
                                                        std::string_view done_kind,
                                                        std::string_view failed_text) {
  auto value = helper.run(verb);
  LM_TRY(value);
  auto kind = text_member(*value, "kind");
  if (kind == done_kind) {
    auto status = helper.read_status();
    LM_TRY(status);
    return write_service_status(*status);
  }
  if (kind == "error") {
    return session_failure(fmt::format("{}: {}", failed_text,
                                       text_member(*value, "message").value_or("(no message)")));
  }
  return session_failure(
      fmt::format("unexpected installer output: {}",
                  kind ? fmt::format("Some({})", quoted_text(*kind)) : std::string("None")));
}

} // namespace

std::string write_service_status(const ServiceStatus& s) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("installed", s.installed);
  w.field("running", s.running);
  w.field("mode", s.mode);
  w.field("detail", s.detail);
  w.close_object();
  return out;
}

RdpResult<json::Generic> ServiceHelper::run(std::string_view verb) const {
  auto exe = executable_path(*this);
  LM_TRY(exe);
  const std::filesystem::path folder = exe->parent_path();
  if (folder.empty()) return session_failure("current_exe has no parent");
  const std::filesystem::path helper = folder / kServiceHelperName;

  std::error_code ec;
  const auto found = std::filesystem::status(helper, ec);
  if (ec || !std::filesystem::exists(found))
    return session_failure(fmt::format("installer helper not found at {}", helper.string()));
  const std::filesystem::path canonical = std::filesystem::canonical(helper, ec);
  if (ec) return session_failure("resolve installer helper path: " + ec.message());
  if (!canonical.is_absolute())
    return session_failure("installer helper path is not absolute after canonicalization");

  auto ran = run_captured(canonical, {canonical.string(), std::string(verb)}, limits);
  if (!ran) return session_failure("spawn installer helper: " + ran.error().message);
  // A helper that never ends must not hold the command (and a worker) forever.
  if (ran->timed_out) {
    return session_failure(fmt::format("installer helper timed out after {} ms and was stopped",
                                       limits.timeout.count()));
  }
  auto parsed = ran->out_truncated
                    ? tl::unexpected<Error>(
                          Error{ErrorCode::kLimitExceeded,
                                fmt::format("output exceeds {} bytes", limits.max_output_bytes)})
                    : json::parse_relaxed(ran->out);
  if (parsed) return std::move(*parsed);
  if (ran->exit_code == 0) {
    return session_failure(fmt::format("parse installer helper output: {}; stdout was: {}",
                                       parsed.error().message, echoed(ran->out)));
  }
  return session_failure(
      fmt::format("installer helper exited {}: {}", exit_code_text(ran->exit_code),
                  echoed(unicode::trim_white_space(unicode::to_utf8_lossy(ran->err)))));
}

RdpResult<ServiceStatus> ServiceHelper::read_status() const {
  auto value = run("status");
  LM_TRY(value);
  if (text_member(*value, "kind") != "status") {
    return session_failure(
        fmt::format("unexpected status output: {}", echoed(json::write(*value))));
  }
  const json::Generic* nested = member(*value, "status");
  const json::Generic& status = nested != nullptr ? *nested : *value;
  ServiceStatus out;
  auto is_true = [&status](std::string_view name) {
    const json::Generic* m = member(status, name);
    return m != nullptr && m->is_boolean() && m->get<bool>();
  };
  out.installed = is_true("installed");
  out.running = is_true("running");
  if (auto mode = text_member(status, "mode")) out.mode = std::move(*mode);
  if (auto detail = text_member(status, "detail")) out.detail = std::move(*detail);
  return out;
}

RdpResult<std::string> service_install(const ServiceHelper& helper) {
  return change_then_status(helper, "install", "installed", "install failed");
}

RdpResult<std::string> service_uninstall(const ServiceHelper& helper) {
  return change_then_status(helper, "uninstall", "uninstalled", "uninstall failed");
}

RdpResult<std::string> service_status(const ServiceHelper& helper) {
  auto status = helper.read_status();
  LM_TRY(status);
  return write_service_status(*status);
}

} // namespace lm::rdp
