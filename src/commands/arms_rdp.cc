// Arms of the remote-desktop commands: each reads its argument keys in order (a missing or
// mistyped key is the shell's plain-text error), runs its body and answers with the result or
// the {code, hint, message} error object.
#include "src/commands/answer.h"
#include "src/commands/arguments.h"
#include "src/commands/arms.h"
#include "src/commands/error_objects.h"
#include "src/rdp/api_client/api_client.h"
#include "src/rdp/commands/device_commands.h"
#include "src/rdp/commands/drag_commands.h"
#include "src/rdp/commands/hoist_commands.h"
#include "src/rdp/commands/identity_wiring.h"
#include "src/rdp/commands/service_commands.h"
#include "src/rdp/commands/session_commands.h"
#include "src/rdp/session_args.h"
#include "src/rdp/session_registry.h"

namespace lm::app {
namespace {

// The API client of the build's environment.
rdp::api::ApiClient build_client(std::string token) {
  return rdp::api::build_api_client(std::move(token));
}

// Reads one argument; on failure answers the shell's plain-text error and returns nullopt.
template <class T> std::optional<T> take(Invocation& call, Result<T> read) {
  if (read) return std::move(*read);
  call.reply.reject_text(read.error().message);
  return std::nullopt;
}

} // namespace

void arm_rdp_register_self(Invocation& call, AppHandle& app) {
  ArgReader a(call.command, call.args);
  auto name = take(call, a.text("deviceName"));
  if (!name) return;
  auto token = take(call, a.text("authToken"));
  if (!token) return;
  auto identity = rdp::make_identity_port(app);
  answer(call.reply, rdp::register_self(*name, std::move(*token), *identity, rdp::current_host_os(),
                                        build_client));
}

void arm_rdp_list_devices(Invocation& call, AppHandle&) {
  ArgReader a(call.command, call.args);
  auto token = take(call, a.text("authToken"));
  if (!token) return;
  answer(call.reply, rdp::list_devices(std::move(*token), build_client));
}

void arm_rdp_trust_device(Invocation& call, AppHandle&) {
  ArgReader a(call.command, call.args);
  auto token = take(call, a.text("authToken"));
  if (!token) return;
  auto viewer = take(call, a.text("viewerDeviceId"));
  if (!viewer) return;
  auto host = take(call, a.text("hostDeviceId"));
  if (!host) return;
  auto hash = take(call, a.text("expectedPubkeyHash"));
  if (!hash) return;
  auto permissions = take(call, a.value("permissions"));
  if (!permissions) return;
  answer(call.reply,
         rdp::trust_device(std::move(*token), *viewer, *host, *hash, *permissions, build_client));
}

void arm_rdp_untrust_device(Invocation& call, AppHandle&) {
  ArgReader a(call.command, call.args);
  auto token = take(call, a.text("authToken"));
  if (!token) return;
  auto viewer = take(call, a.text("viewerDeviceId"));
  if (!viewer) return;
  auto host = take(call, a.text("hostDeviceId"));
  if (!host) return;
  answer(call.reply, rdp::untrust_device(std::move(*token), *viewer, *host, build_client));
}

void arm_rdp_get_local_identity(Invocation& call, AppHandle& app) {
  auto identity = rdp::make_identity_port(app);
  answer(call.reply, rdp::get_local_identity(*identity));
}

void arm_rdp_start_host_session(Invocation& call, AppHandle&) {
  ArgReader a(call.command, call.args);
  if (!take(call, a.text("authToken"))) return;
  if (!take(call, a.read("args", rdp::read_start_host_session_args))) return;
  call.reply.reject(rdp_error_to_invoke_error(rdp::start_host_session_unavailable()));
}

void arm_rdp_start_viewer_session(Invocation& call, AppHandle&) {
  ArgReader a(call.command, call.args);
  if (!take(call, a.text("authToken"))) return;
  if (!take(call, a.read("args", rdp::read_start_viewer_session_args))) return;
  call.reply.reject(rdp_error_to_invoke_error(rdp::start_viewer_session_unavailable()));
}

void arm_rdp_end_session(Invocation& call, AppHandle& app) {
  ArgReader a(call.command, call.args);
  auto token = take(call, a.text("authToken"));
  if (!token) return;
  auto session = take(call, a.text("sessionId"));
  if (!session) return;
  auto reason = take(call, a.text("endReason"));
  if (!reason) return;
  auto registry = app.states.get<rdp::SessionRegistry>();
  answer(call.reply,
         rdp::end_session(std::move(*token), *session, *reason, registry.get(), build_client));
}

void arm_rdp_hoist_create_window(Invocation& call, AppHandle& app) {
  ArgReader a(call.command, call.args);
  auto session = take(call, a.text("sessionId"));
  if (!session) return;
  auto hoist = take(call, a.text("hoistId"));
  if (!hoist) return;
  auto w = take(call, a.u32("initialW"));
  if (!w) return;
  auto h = take(call, a.u32("initialH"));
  if (!h) return;
  auto title = take(call, a.text("title"));
  if (!title) return;
  answer(call.reply,
         rdp::hoist_create_window(app.platform.windows, *session, *hoist, *w, *h, *title));
}

void arm_rdp_hoist_destroy_window(Invocation& call, AppHandle& app) {
  ArgReader a(call.command, call.args);
  auto hoist = take(call, a.text("hoistId"));
  if (!hoist) return;
  answer(call.reply, rdp::hoist_destroy_window(app.platform.windows, *hoist));
}

void arm_rdp_hoist_resize(Invocation& call, AppHandle& app) {
  ArgReader a(call.command, call.args);
  auto hoist = take(call, a.text("hoistId"));
  if (!hoist) return;
  auto w = take(call, a.u32("w"));
  if (!w) return;
  auto h = take(call, a.u32("h"));
  if (!h) return;
  answer(call.reply, rdp::hoist_resize(app.platform.windows, *hoist, *w, *h));
}

void arm_rdp_hoist_close_all(Invocation& call, AppHandle& app) {
  call.reply.resolve(std::to_string(rdp::hoist_close_all(app.platform.windows)));
}

void arm_rdp_viewer_start_native_drag(Invocation& call, AppHandle&) {
  ArgReader a(call.command, call.args);
  auto drag = take(call, a.text("dragId"));
  if (!drag) return;
  auto manifest = take(call, a.read("manifest", [](const json::Value& v) {
    return json::read_list(v, rdp::read_dragged_file_info);
  }));
  if (!manifest) return;
  answer(call.reply, rdp::viewer_start_native_drag(*drag, *manifest));
}

void arm_rdp_viewer_end_native_drag(Invocation& call, AppHandle&) {
  ArgReader a(call.command, call.args);
  auto drag = take(call, a.text("dragId"));
  if (!drag) return;
  auto outcome = take(call, a.text("outcome"));
  if (!outcome) return;
  answer(call.reply, rdp::viewer_end_native_drag(*drag, *outcome));
}

void arm_rdp_list_capture_sources(Invocation& call, AppHandle&) {
  call.reply.resolve(rdp::list_capture_sources());
}

void arm_rdp_service_install(Invocation& call, AppHandle&) {
  answer(call.reply, rdp::service_install(rdp::ServiceHelper{}));
}

void arm_rdp_service_uninstall(Invocation& call, AppHandle&) {
  answer(call.reply, rdp::service_uninstall(rdp::ServiceHelper{}));
}

void arm_rdp_service_status(Invocation& call, AppHandle&) {
  answer(call.reply, rdp::service_status(rdp::ServiceHelper{}));
}

} // namespace lm::app
