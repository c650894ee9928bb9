#include "src/plugins/window_state_plugin.h"

#include "base/log.h"
#include "src/capability/fs_path_scope.h"
#include "src/plugins/plugin_support.h"

namespace lm::app {
namespace {

constexpr std::string_view kLogTarget = "loamstead_app_lib";

std::uint32_t flags_arg(const json::Generic& args) {
  auto it = args.find("flags");
  if (it == args.end() || !it->is_number_unsigned()) return kStateAll;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>()) & kStateAll;
}

} // namespace

WindowState record_geometry(std::optional<WindowState> saved, const platform::WindowGeometry& g) {
  WindowState s = saved.value_or(WindowState{});
  if (!g.maximized && !g.fullscreen) {
    s.width = g.width;
    s.height = g.height;
    s.x = g.x;
    s.y = g.y;
    s.prev_x = g.x;
    s.prev_y = g.y;
  } else {
    // Maximised or full screen: the place it shows is the monitor's; keep the normal size and
    // place to return to.
    if (!saved) s.width = g.width, s.height = g.height, s.prev_x = g.x, s.prev_y = g.y;
    s.x = g.x;
    s.y = g.y;
  }
  s.maximized = g.maximized;
  s.fullscreen = g.fullscreen;
  s.visible = g.visible;
  s.decorated = g.decorated;
  return s;
}

WindowStatePlugin::WindowStatePlugin(std::filesystem::path config_dir,
                                     std::chrono::milliseconds save_interval)
    : dir_(std::move(config_dir)), save_interval_(save_interval) {}

Result<void> WindowStatePlugin::initialize(platform::Shell& shell) {
  shell_ = &shell;
  if (dir_.empty()) {
    LM_TRY_ASSIGN(AppFolders folders, resolve_app_folders(shell.context().config.identifier),
                  "window state");
    dir_ = folders.config;
  }
  auto loaded = load_window_states(dir_);
  if (loaded) {
    states_ = std::move(*loaded);
  } else {
    // A damaged file must not stop the program: it starts with default placement and the next
    // save replaces the file.
    log::warn(kLogTarget,
              {{"message", "window state not restored"}, {"error", loaded.error().message}});
  }
  shell.observe_windows({[this](std::string_view label) {
                           auto restored = restore(label);
                           if (!restored) {
                             log::warn(kLogTarget, {{"message", "window state not applied"},
                                                    {"window", std::string(label)},
                                                    {"error", restored.error().message}});
                           }
                         },
                         [this](const platform::WindowEvent& e) { on_window_event(e); }});
  return {};
}

Result<void> WindowStatePlugin::restore(std::string_view label, std::uint32_t flags) {
  WindowState saved;
  {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::string(label));
    if (it == states_.end()) return {};
    saved = it->second;
  }
  // A maximised or full-screen window returns to its normal place when it is restored down.
  if (saved.maximized || saved.fullscreen) saved.x = saved.prev_x, saved.y = saved.prev_y;
  std::vector<MonitorRect> monitors;
  for (const auto& m : shell_->windows().monitors())
    monitors.push_back({m.x, m.y, m.width, m.height});
  RestorePlan plan = plan_restore(saved, monitors, label == "main", flags);
  platform::WindowGeometry g{plan.state.x,       plan.state.y,         plan.state.width,
                             plan.state.height,  plan.state.maximized, plan.state.fullscreen,
                             plan.state.visible, plan.state.decorated};
  platform::GeometryChange change{plan.apply_size,
                                  plan.apply_position,
                                  (flags & kStateMaximized) != 0,
                                  (flags & kStateFullscreen) != 0,
                                  (flags & kStateVisible) != 0,
                                  (flags & kStateDecorations) != 0};
  return shell_->windows().apply_geometry(label, g, change);
}

void WindowStatePlugin::record(std::string_view label) {
  auto g = shell_->windows().geometry(label);
  if (!g) return;
  std::lock_guard lock(mutex_);
  auto it = states_.find(std::string(label));
  std::optional<WindowState> saved;
  if (it != states_.end()) saved = it->second;
  WindowState next = record_geometry(saved, *g);
  if (saved && *saved == next) return;
  states_[std::string(label)] = next;
  dirty_ = true;
}

void WindowStatePlugin::on_window_event(const platform::WindowEvent& e) {
  using Kind = platform::WindowEventKind;
  Result<void> saved;
  switch (e.kind) {
  case Kind::kResized:
  case Kind::kMoved: {
    record(e.label);
    bool due;
    {
      std::lock_guard lock(mutex_);
      due = dirty_ && std::chrono::steady_clock::now() - last_save_ >= save_interval_;
    }
    if (due) saved = write_file();
    break;
  }
  case Kind::kCloseRequested:
    record(e.label);
    saved = write_file();
    break;
  case Kind::kDestroyed:
    saved = write_file();
    break;
  default:
    return;
  }
  if (!saved)
    log::warn(kLogTarget,
              {{"message", "window state not saved"}, {"error", saved.error().message}});
}

Result<void> WindowStatePlugin::write_file() {
  std::lock_guard lock(mutex_);
  if (!dirty_) return {};
  LM_TRY(save_window_states(dir_, states_));
  dirty_ = false;
  last_save_ = std::chrono::steady_clock::now();
  return {};
}

Result<void> WindowStatePlugin::save_all() {
  for (const auto& label : shell_->windows().labels()) record(label);
  {
    std::lock_guard lock(mutex_);
    dirty_ = true;
  }
  return write_file();
}

bool WindowStatePlugin::handle(std::string_view command, platform::PageCall& call) {
  if (command == "filename") {
    call.reply.resolve(json::quote(kWindowStateFileName));
    return true;
  }
  if (command != "restore_state" && command != "save_window_state") return false;
  auto args = plugin_args(call);
  if (!args) {
    reply_error(call.reply, args.error().message);
    return true;
  }
  if (command == "save_window_state") {
    reply_result(call.reply, save_all());
    return true;
  }
  auto label = text_arg(call, *args, "label");
  if (!label) {
    reply_error(call.reply, label.error().message);
    return true;
  }
  reply_result(call.reply, restore(*label, flags_arg(*args)));
  return true;
}

} // namespace lm::app
