// The command arms. Synchronous arms run on the calling thread, the file commands' arms on the
// file queue (one at a time, in call order) and asynchronous arms as tasks on the pool. An arm of
// a command with arguments is its table and its body, in its area's arms_*.cc:
//
//   struct FsStatArgs {                       // the command's arguments, one member per key
//     std::shared_ptr<fs::PairedRootState> state;
//     std::string rel_path;
//   };
//
//   // Managed states first, then the keys in the command's order: the first missing or
//   // mistyped key names the error (src/core/page_args.h).
//   constexpr page_args::Table kFsStat{
//       page_args::state(&FsStatArgs::state),
//       page_args::key("relPath", &FsStatArgs::rel_path, json::read_text),
//   };
//
//   // with_args (arguments.h) rejects a reading failure with the shell's plain-text error;
//   // the body answers (answer.h, or its area's answer_*.h).
//   void arm_fs_stat(Invocation& call, AppHandle& app) {
//     with_args(call, app, kFsStat,
//               [&](auto& a) { answer(call.reply, fs::fs_stat(*a.state, a.rel_path)); });
//   }
//
// A command without arguments has no table: its arm runs the body and answers. The arm is
// declared below and goes into the command table in dispatcher.cc as {name, mode, arm}.
#pragma once

#include "src/commands/invocation.h"
#include "src/core/app_handle.h"

namespace lm::app {

using Arm = void (*)(Invocation& call, AppHandle& app);

void arm_get_env_config(Invocation& call, AppHandle& app);

void arm_bind_paired_root(Invocation& call, AppHandle& app);
void arm_fs_stat(Invocation& call, AppHandle& app);
void arm_fs_read_range(Invocation& call, AppHandle& app);
void arm_fs_write_range(Invocation& call, AppHandle& app);
void arm_fs_list(Invocation& call, AppHandle& app);
void arm_fs_watch(Invocation& call, AppHandle& app);

void arm_device_factor_sign(Invocation& call, AppHandle& app);
void arm_device_factor_public_key(Invocation& call, AppHandle& app);

void arm_rdp_register_self(Invocation& call, AppHandle& app);
void arm_rdp_list_devices(Invocation& call, AppHandle& app);
void arm_rdp_trust_device(Invocation& call, AppHandle& app);
void arm_rdp_untrust_device(Invocation& call, AppHandle& app);
void arm_rdp_get_local_identity(Invocation& call, AppHandle& app);
void arm_rdp_start_host_session(Invocation& call, AppHandle& app);
void arm_rdp_start_viewer_session(Invocation& call, AppHandle& app);
void arm_rdp_end_session(Invocation& call, AppHandle& app);
void arm_rdp_hoist_create_window(Invocation& call, AppHandle& app);
void arm_rdp_hoist_destroy_window(Invocation& call, AppHandle& app);
void arm_rdp_hoist_resize(Invocation& call, AppHandle& app);
void arm_rdp_hoist_close_all(Invocation& call, AppHandle& app);
void arm_rdp_viewer_start_native_drag(Invocation& call, AppHandle& app);
void arm_rdp_viewer_end_native_drag(Invocation& call, AppHandle& app);
void arm_rdp_list_capture_sources(Invocation& call, AppHandle& app);
void arm_rdp_service_install(Invocation& call, AppHandle& app);
void arm_rdp_service_uninstall(Invocation& call, AppHandle& app);
void arm_rdp_service_status(Invocation& call, AppHandle& app);

void arm_agent_relay_start(Invocation& call, AppHandle& app);
void arm_agent_relay_stop(Invocation& call, AppHandle& app);

} // namespace lm::app
