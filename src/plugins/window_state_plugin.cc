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
  // Where the window system does not say where the window is, the saved place stays.
  const bool place = g.position_known || !saved;
  if (!g.maximized && !g.fullscreen) {
    s.width = g.width;
    s.height = g.height;
    if (place) s.x = g.x, s.y = g.y, s.prev_x = g.x, s.prev_y = g.y;
  } else {
    // Maximised or full screen: the place it shows is the monitor's; keep the normal size and
    // place to return to.
    if (!saved) s.width = g.width, s.height = g.height, s.prev_x = g.x, s.prev_y = g.y;
    if (place) s.x = g.x, s.y = g.y;
  }
  s.maximized = g.maximized;
  s.fullscreen = g.fullscreen;
  s.visible = g.visible;
  s.decorated = g.decorated;
  return s;
}

WindowStatePlugin::WindowStatePlugin(std::filesystem::path config_dir,
                                     std::chrono::milliseconds save_interval,
                                     std::chrono::milliseconds settle)
    : dir_(std::move(config_dir)), save_interval_(save_interval), settle_(settle) {}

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
  for (const auto& m : shell_->windows().monitors()) {
    monitors.push_back(
        {m.x, m.y, m.width, m.height, m.work_x, m.work_y, m.work_width, m.work_height});
  }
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
  LM_TRY(shell_->windows().apply_geometry(label, g, change));
  std::lock_guard lock(mutex_);
  guards_[std::string(label)] =
      Guard{plan.apply_size, plan.apply_position,
            (flags & (kStateMaximized | kStateFullscreen)) != 0, std::nullopt};
  return {};
}

void WindowStatePlugin::record(std::string_view label) {
  auto g = shell_->windows().geometry(label);
  if (!g) return;
  std::vector<platform::MonitorArea> monitors;
  if (!g->position_known) monitors = shell_->windows().monitors();
  std::lock_guard lock(mutex_);
  pending_.erase(std::string(label));
  auto it = states_.find(std::string(label));
  std::optional<WindowState> saved;
  if (it != states_.end()) saved = it->second;
  if (!g->position_known && !saved && !monitors.empty()) {
    // Nothing saved and no place to be learnt: write the program's own default placement,
    // centred on the first monitor, rather than a place the window never had.
    const auto& m = monitors.front();
    g->x = m.x + static_cast<std::int32_t>((std::int64_t{m.width} - g->width) / 2);
    g->y = m.y + static_cast<std::int32_t>((std::int64_t{m.height} - g->height) / 2);
  }
  WindowState next = record_geometry(saved, *g);
  auto guard = guards_.find(label);
  if (saved && guard != guards_.end()) {
    Guard& k = guard->second;
    if (!k.first) k.first = *g;
    const platform::WindowGeometry& first = *k.first;
    k.size = k.size && g->width == first.width && g->height == first.height;
    k.position = k.position && g->x == first.x && g->y == first.y;
    k.flags = k.flags && g->maximized == first.maximized && g->fullscreen == first.fullscreen;
    if (k.size) next.width = saved->width, next.height = saved->height;
    if (k.position) {
      next.x = saved->x, next.y = saved->y;
      next.prev_x = saved->prev_x, next.prev_y = saved->prev_y;
    }
    if (k.flags) next.maximized = saved->maximized, next.fullscreen = saved->fullscreen;
  }
  if (saved && *saved == next) return;
  states_[std::string(label)] = next;
  dirty_ = true;
}

void WindowStatePlugin::record_pending() {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    record_armed_ = false;
    labels.assign(pending_.begin(), pending_.end());
  }
  for (const std::string& label : labels) record(label);
  write_when_due();
}

void WindowStatePlugin::write_when_due() {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mutex_);
    if (!dirty_ || write_armed_) return;
    auto since = std::chrono::steady_clock::now() - last_save_;
    if (since < save_interval_) {
      // Held back: written when the interval is over, so the last change of a burst is not left
      // for a later event that may never come.
      wait = std::chrono::ceil<std::chrono::milliseconds>(save_interval_ - since);
      write_armed_ = true;
    }
  }
  if (wait.count() > 0) {
    if (shell_->post_to_ui_after(wait, [this] {
          {
            std::lock_guard lock(mutex_);
            write_armed_ = false;
          }
          write_when_due();
        })) {
      return;
    }
    std::lock_guard lock(mutex_);
    write_armed_ = false; // no timers here: write at once rather than never
  }
  report_save(write_file());
}

void WindowStatePlugin::on_window_event(const platform::WindowEvent& e) {
  using Kind = platform::WindowEventKind;
  Result<void> saved;
  switch (e.kind) {
  case Kind::kResized:
  case Kind::kMoved:
  case Kind::kStateChanged: {
    bool arm = false;
    {
      std::lock_guard lock(mutex_);
      pending_.insert(e.label);
      arm = !record_armed_;
      record_armed_ = true;
    }
    if (arm && !shell_->post_to_ui_after(settle_, [this] { record_pending(); }))
      record_pending(); // no timers here: record at once
    return;
  }
  case Kind::kCloseRequested:
    record(e.label);
    saved = write_file();
    break;
  case Kind::kDestroyed: {
    {
      std::lock_guard lock(mutex_);
      pending_.erase(e.label);
      guards_.erase(e.label);
    }
    saved = write_file();
    break;
  }
  default:
    return;
  }
  report_save(saved);
}

void WindowStatePlugin::report_save(const Result<void>& saved) {
  std::string folder;
  {
    std::lock_guard lock(mutex_);
    if (saved) {
      save_failure_reported_ = false;
      return;
    }
    if (save_failure_reported_) return;
    save_failure_reported_ = true;
    folder = dir_.string();
  }
  log::warn(kLogTarget, {{"message", "window state not saved"},
                         {"folder", folder},
                         {"error", saved.error().message}});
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
