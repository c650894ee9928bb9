#include "src/commands/dispatcher.h"

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "src/commands/error_objects.h"

namespace lm::app {
namespace {

// Adding a command is one row here, its arm declared in arms.h and defined in its area's arms_*.cc.
constexpr auto kCommands = std::to_array<CommandEntry>({
    {"get_env_config", CommandMode::kSync, arm_get_env_config},
    {"bind_paired_root", CommandMode::kFiles, arm_bind_paired_root},
    {"fs_stat", CommandMode::kFiles, arm_fs_stat},
    {"fs_read_range", CommandMode::kFiles, arm_fs_read_range},
    {"fs_write_range", CommandMode::kFiles, arm_fs_write_range},
    {"fs_list", CommandMode::kFiles, arm_fs_list},
    {"fs_watch", CommandMode::kFiles, arm_fs_watch},
    {"device_factor_sign", CommandMode::kKeys, arm_device_factor_sign},
    {"device_factor_public_key", CommandMode::kKeys, arm_device_factor_public_key},
    {"rdp_register_self", CommandMode::kAsync, arm_rdp_register_self},
    {"rdp_list_devices", CommandMode::kAsync, arm_rdp_list_devices},
    {"rdp_trust_device", CommandMode::kAsync, arm_rdp_trust_device},
    {"rdp_untrust_device", CommandMode::kAsync, arm_rdp_untrust_device},
    {"rdp_get_local_identity", CommandMode::kAsync, arm_rdp_get_local_identity},
    {"rdp_start_host_session", CommandMode::kAsync, arm_rdp_start_host_session},
    {"rdp_start_viewer_session", CommandMode::kAsync, arm_rdp_start_viewer_session},
    {"rdp_end_session", CommandMode::kAsync, arm_rdp_end_session},
    {"rdp_hoist_create_window", CommandMode::kAsync, arm_rdp_hoist_create_window},
    {"rdp_hoist_destroy_window", CommandMode::kAsync, arm_rdp_hoist_destroy_window},
    {"rdp_hoist_resize", CommandMode::kAsync, arm_rdp_hoist_resize},
    {"rdp_hoist_close_all", CommandMode::kAsync, arm_rdp_hoist_close_all},
    {"rdp_viewer_start_native_drag", CommandMode::kAsync, arm_rdp_viewer_start_native_drag},
    {"rdp_viewer_end_native_drag", CommandMode::kAsync, arm_rdp_viewer_end_native_drag},
    {"rdp_list_capture_sources", CommandMode::kAsync, arm_rdp_list_capture_sources},
    {"rdp_service_install", CommandMode::kAsync, arm_rdp_service_install},
    {"rdp_service_uninstall", CommandMode::kAsync, arm_rdp_service_uninstall},
    {"rdp_service_status", CommandMode::kAsync, arm_rdp_service_status},
    {"agent_relay_start", CommandMode::kAsync, arm_agent_relay_start},
    {"agent_relay_stop", CommandMode::kAsync, arm_agent_relay_stop},
});

// The filter's bounds come from the table itself, so a command of any length stays reachable.
constexpr NameBounds kNameBounds = name_bounds(kCommands);

// Every entry is found under its own name, and only under it (no name is given twice).
constexpr bool every_name_is_found() {
  for (const CommandEntry& entry : kCommands) {
    if (find_in_table(kCommands, kNameBounds, entry.name) != &entry) return false;
  }
  return true;
}
static_assert(every_name_is_found(), "a command of the table cannot be found under its name");

// Runs an arm; nothing may unwind out of it (it runs inside C callbacks and thread entries).
void run_arm(const CommandEntry& entry, Invocation& call, AppHandle& app) {
  try {
    entry.arm(call, app);
  } catch (const std::exception& e) {
    log::error("loamstead_app_lib", {{"message", "command failed"}, {"error", e.what()}});
    call.reply.reject_text(internal_error_text(entry.name));
  } catch (...) {
    call.reply.reject_text(internal_error_text(entry.name));
  }
}

// Runs an arm inside a posted task. The call (its arguments, and what the arm decoded from them:
// a write's megabytes) is let go of before its answer leaves, so a caller that gives memory back
// once answered (lm-invoke after a large request) finds that memory already free. Arms answer
// before they return.
void run_arm_then_release(const CommandEntry& entry, Invocation& call, AppHandle& app) {
  platform::PageReply reply = std::move(call.reply);
  std::optional<std::pair<bool, std::string>> held;
  call.reply = platform::PageReply(
      [&held](bool ok, std::string json_text) { held.emplace(ok, std::move(json_text)); });
  run_arm(entry, call, app);
  call = Invocation{}; // an arm that did not answer is answered here, as the reply's end would
  if (!held) return;   // (never: dropping the stand-in answers it)
  if (held->first) {
    reply.resolve(std::move(held->second));
  } else {
    reply.reject(std::move(held->second));
  }
}

// Posts a task where the entry's mode says: file work (hashing a large file, a deep listing) on
// the file queue, which never holds the window's thread and keeps the calls in order (a read after
// a write sees the write); the device factor's on the key queue, in order too (the first call
// creates the key and the fingerprint the later ones read); the rest on the pool.
void post(const CommandEntry& entry, AppHandle& app, std::function<void()> task) {
  if (entry.mode == CommandMode::kFiles) {
    app.files.post(std::move(task));
  } else if (entry.mode == CommandMode::kKeys) {
    app.keys.post(std::move(task));
  } else {
    app.pool.post(std::move(task));
  }
}

} // namespace

std::span<const CommandEntry> command_table() {
  return kCommands;
}

const CommandEntry* find_command(std::string_view name) {
  return find_in_table(kCommands, kNameBounds, name);
}

void invoke_command(const CommandEntry& entry, Invocation call, AppHandle& app) {
  if (entry.mode == CommandMode::kSync) {
    run_arm(entry, call, app);
    return;
  }
  // std::function needs a copyable callable: the task owns the invocation through a shared_ptr.
  auto owned = std::make_shared<Invocation>(std::move(call));
  const CommandEntry* e = &entry;
  post(entry, app, [e, owned, &app] { run_arm_then_release(*e, *owned, app); });
}

namespace {

// invoke_command with the arguments still as the page's JSON text, read where the command runs.
void invoke_command_text(const CommandEntry& entry, Invocation call, std::string args_json,
                         AppHandle& app) {
  auto read_args = [](Invocation& inv, const std::string& text) {
    if (text.empty()) {
      inv.args = json::Value::object();
      return true;
    }
    auto args = json::parse_strict(text);
    if (!args) {
      inv.reply.reject_text(unparsable_args_text(inv.command, args.error().message));
      return false;
    }
    inv.args = std::move(*args);
    return true;
  };
  if (entry.mode == CommandMode::kSync) {
    if (read_args(call, args_json)) run_arm(entry, call, app);
    return;
  }
  auto owned = std::make_shared<Invocation>(std::move(call));
  const CommandEntry* e = &entry;
  auto text = std::make_shared<std::string>(std::move(args_json));
  post(entry, app, [e, owned, text, &app, read_args] {
    const bool read = read_args(*owned, *text);
    std::string().swap(*text); // the page's text goes with the call, before the answer
    if (read) run_arm_then_release(*e, *owned, app);
  });
}

} // namespace

bool dispatch_page_call(platform::PageCall& call, AppHandle& app) {
  // The command is looked up before anything is read, so a name that is not one of the program's
  // leaves the call and its reply to the shell.
  const CommandEntry* entry = find_command(call.command);
  if (entry == nullptr) return false;
  Invocation inv;
  inv.command = call.command;
  inv.window_label = call.window_label;
  inv.reply = std::move(call.reply);
  invoke_command_text(*entry, std::move(inv), std::move(call.args_json), app);
  return true;
}

} // namespace lm::app
