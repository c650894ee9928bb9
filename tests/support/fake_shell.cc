#include "tests/support/fake_shell.h"

#include <algorithm>
#include <thread>

namespace lm::test {

std::vector<std::string> FakeWindowHost::labels() {
  std::lock_guard lock(mutex_);
  return {open.begin(), open.end()};
}

bool FakeWindowHost::exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return open.count(std::string(label)) > 0;
}

Result<void> FakeWindowHost::create(const platform::WindowSpec& window_spec) {
  std::lock_guard lock(mutex_);
  if (!open.insert(window_spec.label).second)
    return fail(ErrorCode::kConflict, "label taken: ", window_spec.label);
  return {};
}

Result<void> FakeWindowHost::request_close(std::string_view label) {
  std::lock_guard lock(mutex_);
  close_requests.emplace_back(label);
  if (failing.count(std::string(label)) > 0)
    return fail(ErrorCode::kUnavailable, "event loop closed");
  if (open.count(std::string(label)) == 0) return fail(ErrorCode::kNotFound, "no window ", label);
  return {};
}

Result<void> FakeWindowHost::set_size(std::string_view label, std::uint32_t, std::uint32_t, bool) {
  std::lock_guard lock(mutex_);
  if (open.count(std::string(label)) == 0) return fail(ErrorCode::kNotFound, "no window ", label);
  return {};
}

void FakeWindowHost::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  emitted.emplace_back(event, payload_json);
}

void FakeWindowHost::eval_script(std::string_view label, std::string_view script) {
  std::lock_guard lock(mutex_);
  scripts.emplace_back(label, script);
}

bool FakeShell::set_window_event_handler(std::string_view label,
                                         platform::WindowEventHandler handler) {
  if (!host.exists(label)) return false;
  handlers[std::string(label)] = std::move(handler);
  return true;
}

Result<void> FakeWindowHost::focus(std::string_view label, std::string_view activation) {
  std::lock_guard lock(mutex_);
  if (open.count(std::string(label)) == 0) return fail(ErrorCode::kNotFound, "no window ", label);
  focused.emplace_back(label, activation);
  return {};
}

void FakeWindowHost::complete_launch(std::string_view activation) {
  std::lock_guard lock(mutex_);
  if (!activation.empty()) completed_launches.emplace_back(activation);
}

Result<platform::WindowGeometry> FakeWindowHost::geometry(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = shown.find(label);
  if (it == shown.end()) return fail(ErrorCode::kNotFound, "no window ", label);
  return it->second;
}

Result<void> FakeWindowHost::apply_geometry(std::string_view label,
                                            const platform::WindowGeometry& geometry,
                                            const platform::GeometryChange& change) {
  std::lock_guard lock(mutex_);
  auto it = shown.find(label);
  if (it == shown.end()) return fail(ErrorCode::kNotFound, "no window ", label);
  applied.emplace_back(geometry, change);
  platform::WindowGeometry& g = it->second;
  if (change.size) g.width = geometry.width, g.height = geometry.height;
  if (change.position) g.x = geometry.x, g.y = geometry.y;
  if (change.maximized) g.maximized = geometry.maximized;
  if (change.fullscreen) g.fullscreen = geometry.fullscreen;
  if (change.visible) g.visible = geometry.visible;
  if (change.decorated) g.decorated = geometry.decorated;
  return {};
}

std::vector<platform::MonitorArea> FakeWindowHost::monitors() {
  std::lock_guard lock(mutex_);
  return monitor_areas;
}

bool FakeShell::post_to_ui_after(std::chrono::milliseconds delay, std::function<void()> task) {
  timers.emplace_back(std::chrono::steady_clock::now() + delay, std::move(task));
  return true;
}

int FakeShell::run_timers(int limit) {
  int ran = 0;
  while (!timers.empty() && ran < limit) {
    auto next = std::min_element(timers.begin(), timers.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
    auto [due, task] = std::move(*next);
    timers.erase(next);
    std::this_thread::sleep_until(due);
    task();
    ++ran;
  }
  return ran;
}

void FakeShell::created(std::string_view label) {
  std::vector<platform::WindowObserver> watching = observers;
  for (const auto& o : watching) {
    if (o.created) o.created(label);
  }
}

void FakeShell::raise(std::string_view label, platform::WindowEventKind kind) {
  std::vector<platform::WindowObserver> watching = observers;
  for (const auto& o : watching) {
    if (o.event) o.event(platform::WindowEvent{kind, std::string(label)});
  }
  auto it = handlers.find(label);
  if (it != handlers.end()) it->second(platform::WindowEvent{kind, std::string(label)});
}

void FakeShell::emit_native(std::string_view event, std::string_view payload) {
  for (const platform::NativeListener& listener : core_.listeners_of(event)) listener(payload);
}

} // namespace lm::test
