// Arms of the remote-desktop commands, and their answers. Each command that takes arguments has a
// struct of them and a table of its keys in the command's order (the first missing or mistyped
// key is the shell's plain-text error); the arm is its table and its body, which answers with the
// result or the {code, hint, message} error object.
#include "src/commands/answer_rdp.h"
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

using page_args::key;

struct RdpRegisterSelfArgs {
  std::string device_name;
  std::string auth_token;
};
constexpr page_args::Table kRdpRegisterSelf{
    key("deviceName", &RdpRegisterSelfArgs::device_name, json::read_text),
    key("authToken", &RdpRegisterSelfArgs::auth_token, json::read_text),
};

struct RdpListDevicesArgs {
  std::string auth_token;
};
constexpr page_args::Table kRdpListDevices{
    key("authToken", &RdpListDevicesArgs::auth_token, json::read_text),
};

// NOLINTNEXTLINE(bugprone-exception-escape): json::Value's destructor allocates; ours never throw.
struct RdpTrustDeviceArgs {
  std::string auth_token;
  std::string viewer_device_id;
  std::string host_device_id;
  std::string expected_pubkey_hash;
  json::Value permissions;
};
constexpr page_args::Table kRdpTrustDevice{
    key("authToken", &RdpTrustDeviceArgs::auth_token, json::read_text),
    key("viewerDeviceId", &RdpTrustDeviceArgs::viewer_device_id, json::read_text),
    key("hostDeviceId", &RdpTrustDeviceArgs::host_device_id, json::read_text),
    key("expectedPubkeyHash", &RdpTrustDeviceArgs::expected_pubkey_hash, json::read_text),
    key("permissions", &RdpTrustDeviceArgs::permissions, json::read_any),
};

struct RdpUntrustDeviceArgs {
  std::string auth_token;
  std::string viewer_device_id;
  std::string host_device_id;
};
constexpr page_args::Table kRdpUntrustDevice{
    key("authToken", &RdpUntrustDeviceArgs::auth_token, json::read_text),
    key("viewerDeviceId", &RdpUntrustDeviceArgs::viewer_device_id, json::read_text),
    key("hostDeviceId", &RdpUntrustDeviceArgs::host_device_id, json::read_text),
};

struct RdpStartHostSessionArgs {
  std::string auth_token;
  rdp::StartHostSessionArgs args;
};
constexpr page_args::Table kRdpStartHostSession{
    key("authToken", &RdpStartHostSessionArgs::auth_token, json::read_text),
    key("args", &RdpStartHostSessionArgs::args, rdp::read_start_host_session_args),
};

struct RdpStartViewerSessionArgs {
  std::string auth_token;
  rdp::StartViewerSessionArgs args;
};
constexpr page_args::Table kRdpStartViewerSession{
    key("authToken", &RdpStartViewerSessionArgs::auth_token, json::read_text),
    key("args", &RdpStartViewerSessionArgs::args, rdp::read_start_viewer_session_args),
};

struct RdpEndSessionArgs {
  std::string auth_token;
  std::string session_id;
  std::string end_reason;
};
constexpr page_args::Table kRdpEndSession{
    key("authToken", &RdpEndSessionArgs::auth_token, json::read_text),
    key("sessionId", &RdpEndSessionArgs::session_id, json::read_text),
    key("endReason", &RdpEndSessionArgs::end_reason, json::read_text),
};

struct RdpHoistCreateWindowArgs {
  std::string session_id;
  std::string hoist_id;
  std::uint32_t initial_w = 0;
  std::uint32_t initial_h = 0;
  std::string title;
};
constexpr page_args::Table kRdpHoistCreateWindow{
    key("sessionId", &RdpHoistCreateWindowArgs::session_id, json::read_text),
    key("hoistId", &RdpHoistCreateWindowArgs::hoist_id, json::read_text),
    key("initialW", &RdpHoistCreateWindowArgs::initial_w, json::read_u32),
    key("initialH", &RdpHoistCreateWindowArgs::initial_h, json::read_u32),
    key("title", &RdpHoistCreateWindowArgs::title, json::read_text),
};

struct RdpHoistDestroyWindowArgs {
  std::string hoist_id;
};
constexpr page_args::Table kRdpHoistDestroyWindow{
    key("hoistId", &RdpHoistDestroyWindowArgs::hoist_id, json::read_text),
};

struct RdpHoistResizeArgs {
  std::string hoist_id;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
constexpr page_args::Table kRdpHoistResize{
    key("hoistId", &RdpHoistResizeArgs::hoist_id, json::read_text),
    key("w", &RdpHoistResizeArgs::w, json::read_u32),
    key("h", &RdpHoistResizeArgs::h, json::read_u32),
};

[[nodiscard]] Result<std::vector<rdp::DraggedFileInfo>> read_manifest(const json::Value& v) {
  return json::read_list(v, rdp::read_dragged_file_info);
}

struct RdpViewerStartNativeDragArgs {
  std::string drag_id;
  std::vector<rdp::DraggedFileInfo> manifest;
};
constexpr page_args::Table kRdpViewerStartNativeDrag{
    key("dragId", &RdpViewerStartNativeDragArgs::drag_id, json::read_text),
    key("manifest", &RdpViewerStartNativeDragArgs::manifest, read_manifest),
};

struct RdpViewerEndNativeDragArgs {
  std::string drag_id;
  std::string outcome;
};
constexpr page_args::Table kRdpViewerEndNativeDrag{
    key("dragId", &RdpViewerEndNativeDragArgs::drag_id, json::read_text),
    key("outcome", &RdpViewerEndNativeDragArgs::outcome, json::read_text),
};

} // namespace

void answer(platform::PageReply& reply, const rdp::RdpResult<std::string>& result) {
  if (result) {
    reply.resolve(*result);
    return;
  }
  reply.reject(rdp_error_to_invoke_error(result.error()));
}

void answer(platform::PageReply& reply, const rdp::RdpResult<void>& result) {
  if (result) {
    reply.resolve("null");
    return;
  }
  reply.reject(rdp_error_to_invoke_error(result.error()));
}

void arm_rdp_register_self(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpRegisterSelf, [&](auto& a) {
    auto identity = rdp::make_identity_port(app.platform);
    answer(call.reply, rdp::register_self(a.device_name, std::move(a.auth_token), *identity,
                                          rdp::current_host_os(), clients_of(app)));
  });
}

void arm_rdp_list_devices(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpListDevices, [&](auto& a) {
    answer(call.reply, rdp::list_devices(std::move(a.auth_token), clients_of(app)));
  });
}

void arm_rdp_trust_device(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpTrustDevice, [&](auto& a) {
    answer(call.reply,
           rdp::trust_device(std::move(a.auth_token), a.viewer_device_id, a.host_device_id,
                             a.expected_pubkey_hash, a.permissions, clients_of(app)));
  });
}

void arm_rdp_untrust_device(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpUntrustDevice, [&](auto& a) {
    answer(call.reply, rdp::untrust_device(std::move(a.auth_token), a.viewer_device_id,
                                           a.host_device_id, clients_of(app)));
  });
}

void arm_rdp_get_local_identity(Invocation& call, AppHandle& app) {
  auto identity = rdp::make_identity_port(app.platform);
  answer(call.reply, rdp::get_local_identity(*identity));
}

void arm_rdp_start_host_session(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpStartHostSession, [&](auto&) {
    answer(call.reply, rdp::RdpResult<void>(tl::unexpected(rdp::start_host_session_unavailable())));
  });
}

void arm_rdp_start_viewer_session(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpStartViewerSession, [&](auto&) {
    answer(call.reply,
           rdp::RdpResult<void>(tl::unexpected(rdp::start_viewer_session_unavailable())));
  });
}

void arm_rdp_end_session(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpEndSession, [&](auto& a) {
    auto registry = app.states.get<rdp::SessionRegistry>();
    answer(call.reply, rdp::end_session(std::move(a.auth_token), a.session_id, a.end_reason,
                                        registry.get(), clients_of(app)));
  });
}

void arm_rdp_hoist_create_window(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpHoistCreateWindow, [&](auto& a) {
    answer(call.reply, rdp::hoist_create_window(app.platform.windows, a.session_id, a.hoist_id,
                                                a.initial_w, a.initial_h, a.title));
  });
}

void arm_rdp_hoist_destroy_window(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpHoistDestroyWindow, [&](auto& a) {
    answer(call.reply, rdp::hoist_destroy_window(app.platform.windows, a.hoist_id));
  });
}

void arm_rdp_hoist_resize(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpHoistResize, [&](auto& a) {
    answer(call.reply, rdp::hoist_resize(app.platform.windows, a.hoist_id, a.w, a.h));
  });
}

void arm_rdp_hoist_close_all(Invocation& call, AppHandle& app) {
  answer(call.reply,
         Result<std::string>(std::to_string(rdp::hoist_close_all(app.platform.windows))));
}

void arm_rdp_viewer_start_native_drag(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpViewerStartNativeDrag, [&](auto& a) {
    answer(call.reply, rdp::viewer_start_native_drag(a.drag_id, a.manifest));
  });
}

void arm_rdp_viewer_end_native_drag(Invocation& call, AppHandle& app) {
  with_args(call, app, kRdpViewerEndNativeDrag, [&](auto& a) {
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
