// Arms of the remote-desktop commands. Each command that takes arguments has a struct of them and
// a reader that reads its keys in the command's order (the first missing or mistyped key is the
// shell's plain-text error); the arm is its reader and its body, which answers with the result or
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

// The API clients of the program's environment.
rdp::ApiClientFactory clients_of(const AppHandle& app) {
  return [environment = app.environment](std::string token) {
    return rdp::api::build_api_client(std::move(token), environment);
  };
}

struct RdpRegisterSelfArgs {
  std::string device_name;
  std::string auth_token;
};

[[nodiscard]] Result<RdpRegisterSelfArgs> read_rdp_register_self(const ArgReader& args,
                                                                 const AppHandle& /*unused*/) {
  RdpRegisterSelfArgs out;
  LM_TRY_ASSIGN(out.device_name, args.text("deviceName"));
  LM_TRY_ASSIGN(out.auth_token, args.text("authToken"));
  return out;
}

struct RdpListDevicesArgs {
  std::string auth_token;
};

[[nodiscard]] Result<RdpListDevicesArgs> read_rdp_list_devices(const ArgReader& args,
                                                               const AppHandle& /*unused*/) {
  RdpListDevicesArgs out;
  LM_TRY_ASSIGN(out.auth_token, args.text("authToken"));
  return out;
}

// NOLINTNEXTLINE(bugprone-exception-escape): json::Value's destructor allocates; ours never throw.
struct RdpTrustDeviceArgs {
  std::string auth_token;
  std::string viewer_device_id;
  std::string host_device_id;
  std::string expected_pubkey_hash;
  json::Value permissions;
};

[[nodiscard]] Result<RdpTrustDeviceArgs> read_rdp_trust_device(const ArgReader& args,
                                                               const AppHandle& /*unused*/) {
  RdpTrustDeviceArgs out;
  LM_TRY_ASSIGN(out.auth_token, args.text("authToken"));
  LM_TRY_ASSIGN(out.viewer_device_id, args.text("viewerDeviceId"));
  LM_TRY_ASSIGN(out.host_device_id, args.text("hostDeviceId"));
  LM_TRY_ASSIGN(out.expected_pubkey_hash, args.text("expectedPubkeyHash"));
  LM_TRY_ASSIGN(out.permissions, args.value("permissions"));
  return out;
}

struct RdpUntrustDeviceArgs {
  std::string auth_token;
  std::string viewer_device_id;
  std::string host_device_id;
};

[[nodiscard]] Result<RdpUntrustDeviceArgs> read_rdp_untrust_device(const ArgReader& args,
                                                                   const AppHandle& /*unused*/) {
  RdpUntrustDeviceArgs out;
  LM_TRY_ASSIGN(out.auth_token, args.text("authToken"));
  LM_TRY_ASSIGN(out.viewer_device_id, args.text("viewerDeviceId"));
  LM_TRY_ASSIGN(out.host_device_id, args.text("hostDeviceId"));
  return out;
}

struct RdpStartHostSessionArgs {
  std::string auth_token;
  rdp::StartHostSessionArgs args;
};

[[nodiscard]] Result<RdpStartHostSessionArgs>
read_rdp_start_host_session(const ArgReader& args, const AppHandle& /*unused*/) {
  RdpStartHostSessionArgs out;
  LM_TRY_ASSIGN(out.auth_token, args.text("authToken"));
  LM_TRY_ASSIGN(out.args, args.read("args", rdp::read_start_host_session_args));
  return out;
}

struct RdpStartViewerSessionArgs {
  std::string auth_token;
  rdp::StartViewerSessionArgs args;
};

[[nodiscard]] Result<RdpStartViewerSessionArgs>
read_rdp_start_viewer_session(const ArgReader& args, const AppHandle& /*unused*/) {
  RdpStartViewerSessionArgs out;
  LM_TRY_ASSIGN(out.auth_token, args.text("authToken"));
  LM_TRY_ASSIGN(out.args, args.read("args", rdp::read_start_viewer_session_args));
  return out;
}

struct RdpEndSessionArgs {
  std::string auth_token;
  std::string session_id;
  std::string end_reason;
};

[[nodiscard]] Result<RdpEndSessionArgs> read_rdp_end_session(const ArgReader& args,
                                                             const AppHandle& /*unused*/) {
  RdpEndSessionArgs out;
  LM_TRY_ASSIGN(out.auth_token, args.text("authToken"));
  LM_TRY_ASSIGN(out.session_id, args.text("sessionId"));
  LM_TRY_ASSIGN(out.end_reason, args.text("endReason"));
  return out;
}

struct RdpHoistCreateWindowArgs {
  std::string session_id;
  std::string hoist_id;
  std::uint32_t initial_w = 0;
  std::uint32_t initial_h = 0;
  std::string title;
};

[[nodiscard]] Result<RdpHoistCreateWindowArgs>
read_rdp_hoist_create_window(const ArgReader& args, const AppHandle& /*unused*/) {
  RdpHoistCreateWindowArgs out;
  LM_TRY_ASSIGN(out.session_id, args.text("sessionId"));
  LM_TRY_ASSIGN(out.hoist_id, args.text("hoistId"));
  LM_TRY_ASSIGN(out.initial_w, args.u32("initialW"));
  LM_TRY_ASSIGN(out.initial_h, args.u32("initialH"));
  LM_TRY_ASSIGN(out.title, args.text("title"));
  return out;
}

struct RdpHoistDestroyWindowArgs {
  std::string hoist_id;
};

[[nodiscard]] Result<RdpHoistDestroyWindowArgs>
read_rdp_hoist_destroy_window(const ArgReader& args, const AppHandle& /*unused*/) {
  RdpHoistDestroyWindowArgs out;
  LM_TRY_ASSIGN(out.hoist_id, args.text("hoistId"));
  return out;
}

struct RdpHoistResizeArgs {
  std::string hoist_id;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

[[nodiscard]] Result<RdpHoistResizeArgs> read_rdp_hoist_resize(const ArgReader& args,
                                                               const AppHandle& /*unused*/) {
  RdpHoistResizeArgs out;
  LM_TRY_ASSIGN(out.hoist_id, args.text("hoistId"));
  LM_TRY_ASSIGN(out.w, args.u32("w"));
  LM_TRY_ASSIGN(out.h, args.u32("h"));
  return out;
}

struct RdpViewerStartNativeDragArgs {
  std::string drag_id;
  std::vector<rdp::DraggedFileInfo> manifest;
};

[[nodiscard]] Result<RdpViewerStartNativeDragArgs>
read_rdp_viewer_start_native_drag(const ArgReader& args, const AppHandle& /*unused*/) {
  RdpViewerStartNativeDragArgs out;
  LM_TRY_ASSIGN(out.drag_id, args.text("dragId"));
  LM_TRY_ASSIGN(out.manifest, args.read("manifest", [](const json::Value& v) {
    return json::read_list(v, rdp::read_dragged_file_info);
  }));
  return out;
}

struct RdpViewerEndNativeDragArgs {
  std::string drag_id;
  std::string outcome;
};

[[nodiscard]] Result<RdpViewerEndNativeDragArgs>
read_rdp_viewer_end_native_drag(const ArgReader& args, const AppHandle& /*unused*/) {
  RdpViewerEndNativeDragArgs out;
  LM_TRY_ASSIGN(out.drag_id, args.text("dragId"));
  LM_TRY_ASSIGN(out.outcome, args.text("outcome"));
  return out;
}

} // namespace

void arm_rdp_register_self(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_register_self, [&](auto& a) {
    auto identity = rdp::make_identity_port(app.platform);
    answer(call.reply, rdp::register_self(a.device_name, std::move(a.auth_token), *identity,
                                          rdp::current_host_os(), clients_of(app)));
  });
}

void arm_rdp_list_devices(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_list_devices, [&](auto& a) {
    answer(call.reply, rdp::list_devices(std::move(a.auth_token), clients_of(app)));
  });
}

void arm_rdp_trust_device(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_trust_device, [&](auto& a) {
    answer(call.reply,
           rdp::trust_device(std::move(a.auth_token), a.viewer_device_id, a.host_device_id,
                             a.expected_pubkey_hash, a.permissions, clients_of(app)));
  });
}

void arm_rdp_untrust_device(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_untrust_device, [&](auto& a) {
    answer(call.reply, rdp::untrust_device(std::move(a.auth_token), a.viewer_device_id,
                                           a.host_device_id, clients_of(app)));
  });
}

void arm_rdp_get_local_identity(Invocation& call, AppHandle& app) {
  auto identity = rdp::make_identity_port(app.platform);
  answer(call.reply, rdp::get_local_identity(*identity));
}

void arm_rdp_start_host_session(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_start_host_session, [&](auto&) {
    answer(call.reply, rdp::RdpResult<void>(tl::unexpected(rdp::start_host_session_unavailable())));
  });
}

void arm_rdp_start_viewer_session(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_start_viewer_session, [&](auto&) {
    answer(call.reply,
           rdp::RdpResult<void>(tl::unexpected(rdp::start_viewer_session_unavailable())));
  });
}

void arm_rdp_end_session(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_end_session, [&](auto& a) {
    auto registry = app.states.get<rdp::SessionRegistry>();
    answer(call.reply, rdp::end_session(std::move(a.auth_token), a.session_id, a.end_reason,
                                        registry.get(), clients_of(app)));
  });
}

void arm_rdp_hoist_create_window(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_hoist_create_window, [&](auto& a) {
    answer(call.reply, rdp::hoist_create_window(app.platform.windows, a.session_id, a.hoist_id,
                                                a.initial_w, a.initial_h, a.title));
  });
}

void arm_rdp_hoist_destroy_window(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_hoist_destroy_window, [&](auto& a) {
    answer(call.reply, rdp::hoist_destroy_window(app.platform.windows, a.hoist_id));
  });
}

void arm_rdp_hoist_resize(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_hoist_resize, [&](auto& a) {
    answer(call.reply, rdp::hoist_resize(app.platform.windows, a.hoist_id, a.w, a.h));
  });
}

void arm_rdp_hoist_close_all(Invocation& call, AppHandle& app) {
  answer(call.reply,
         Result<std::string>(std::to_string(rdp::hoist_close_all(app.platform.windows))));
}

void arm_rdp_viewer_start_native_drag(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_viewer_start_native_drag, [&](auto& a) {
    answer(call.reply, rdp::viewer_start_native_drag(a.drag_id, a.manifest));
  });
}

void arm_rdp_viewer_end_native_drag(Invocation& call, AppHandle& app) {
  with_args(call, app, read_rdp_viewer_end_native_drag, [&](auto& a) {
    answer(call.reply, rdp::viewer_end_native_drag(a.drag_id, a.outcome));
  });
}

void arm_rdp_list_capture_sources(Invocation& call, AppHandle& /*unused*/) {
  answer(call.reply, Result<std::string>(rdp::list_capture_sources()));
}

void arm_rdp_service_install(Invocation& call, AppHandle& /*unused*/) {
  answer(call.reply, rdp::service_install(rdp::ServiceHelper{}));
}

void arm_rdp_service_uninstall(Invocation& call, AppHandle& /*unused*/) {
  answer(call.reply, rdp::service_uninstall(rdp::ServiceHelper{}));
}

void arm_rdp_service_status(Invocation& call, AppHandle& /*unused*/) {
  answer(call.reply, rdp::service_status(rdp::ServiceHelper{}));
}

} // namespace lm::app
