// Arms of the remote-desktop commands. Each reads its argument keys in order; the bodies answer
// the {code, message, hint} error object.
#include "src/commands/arguments.h"
#include "src/commands/arms.h"
#include "src/commands/error_objects.h"
#include "src/rdp/session_args.h"

namespace lm::app {
namespace {

constexpr std::string_view kNotImplementedHint =
    "This feature is not available on your platform or app version. Update Loamstead to the latest build.";

template <class ReadArgs>
void placeholder(Invocation& call, ReadArgs&& read) {
  ArgReader args(call.command, call.args);
  Result<void> ok = read(args);
  if (!ok) {
    call.responder.reject_text(ok.error().message);
    return;
  }
  call.responder.reject(rdp_error_object("not_implemented", "not yet implemented: " + call.command,
                                         kNotImplementedHint));
}

Result<void> no_args(const ArgReader&) { return {}; }

}  // namespace

void arm_rdp_register_self(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("deviceName"));
    LM_TRY(a.text("authToken"));
    return {};
  });
}

void arm_rdp_list_devices(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("authToken"));
    return {};
  });
}

void arm_rdp_trust_device(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("authToken"));
    LM_TRY(a.text("viewerDeviceId"));
    LM_TRY(a.text("hostDeviceId"));
    LM_TRY(a.text("expectedPubkeyHash"));
    LM_TRY(a.value("permissions"));
    return {};
  });
}

void arm_rdp_untrust_device(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("authToken"));
    LM_TRY(a.text("viewerDeviceId"));
    LM_TRY(a.text("hostDeviceId"));
    return {};
  });
}

void arm_rdp_get_local_identity(Invocation& call, AppHandle&) { placeholder(call, no_args); }

void arm_rdp_start_host_session(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("authToken"));
    LM_TRY(a.read("args", rdp::read_start_host_session_args));
    return {};
  });
}

void arm_rdp_start_viewer_session(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("authToken"));
    LM_TRY(a.read("args", rdp::read_start_viewer_session_args));
    return {};
  });
}

void arm_rdp_end_session(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("authToken"));
    LM_TRY(a.text("sessionId"));
    LM_TRY(a.text("endReason"));
    return {};
  });
}

void arm_rdp_hoist_create_window(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("sessionId"));
    LM_TRY(a.text("hoistId"));
    LM_TRY(a.u32("initialW"));
    LM_TRY(a.u32("initialH"));
    LM_TRY(a.text("title"));
    return {};
  });
}

void arm_rdp_hoist_destroy_window(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("hoistId"));
    return {};
  });
}

void arm_rdp_hoist_resize(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("hoistId"));
    LM_TRY(a.u32("w"));
    LM_TRY(a.u32("h"));
    return {};
  });
}

void arm_rdp_hoist_close_all(Invocation& call, AppHandle&) { placeholder(call, no_args); }

void arm_rdp_viewer_start_native_drag(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("dragId"));
    LM_TRY(a.read("manifest", [](const json::Value& v) { return json::read_list(v, rdp::read_dragged_file_info); }));
    return {};
  });
}

void arm_rdp_viewer_end_native_drag(Invocation& call, AppHandle&) {
  placeholder(call, [](const ArgReader& a) -> Result<void> {
    LM_TRY(a.text("dragId"));
    LM_TRY(a.text("outcome"));
    return {};
  });
}

void arm_rdp_list_capture_sources(Invocation& call, AppHandle&) { placeholder(call, no_args); }
void arm_rdp_service_install(Invocation& call, AppHandle&) { placeholder(call, no_args); }
void arm_rdp_service_uninstall(Invocation& call, AppHandle&) { placeholder(call, no_args); }
void arm_rdp_service_status(Invocation& call, AppHandle&) { placeholder(call, no_args); }

}  // namespace lm::app
