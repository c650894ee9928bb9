#include "tests/support/recording_window_host.h"

#include <thread>

#include <fmt/format.h>

namespace lm::test {

std::vector<std::string> RecordingWindowHost::labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

bool RecordingWindowHost::exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Result<void> RecordingWindowHost::create(const platform::WindowSpec& window_spec) {
  if (create_delay.count() > 0) std::this_thread::sleep_for(create_delay);
  std::lock_guard lock(mutex_);
  calls_.push_back(
      fmt::format("create {} {}x{}", window_spec.label, window_spec.width, window_spec.height));
  if (fail_create) return fail(*fail_create);
  if (windows_.contains(window_spec.label))
    return fail(ErrorCode::kConflict, "a window labelled ", window_spec.label, " exists");
  windows_[window_spec.label] =
      Window{window_spec, window_spec.width, window_spec.height, std::nullopt};
  return {};
}

Result<void> RecordingWindowHost::request_close(std::string_view label) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("close {}", label));
  if (auto it = fail_close.find(label); it != fail_close.end()) return fail(it->second);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(ErrorCode::kNotFound, "no window ", label);
  windows_.erase(it);
  return {};
}

Result<void> RecordingWindowHost::set_size(std::string_view label, std::uint32_t width,
                                           std::uint32_t height, bool also_max) {
  std::lock_guard lock(mutex_);
  calls_.push_back(
      fmt::format("set_size {} {}x{}{}", label, width, height, also_max ? " max" : ""));
  if (fail_set_size) return fail(*fail_set_size);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(ErrorCode::kNotFound, "no window ", label);
  if (also_max) it->second.max_size = std::pair{width, height};
  it->second.width = width;
  it->second.height = height;
  return {};
}

Result<platform::WindowGeometry> RecordingWindowHost::geometry(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  auto place = places.find(label);
  if (it == windows_.end() || place == places.end())
    return fail(ErrorCode::kNotFound, "no window ", label);
  platform::WindowGeometry g;
  g.x = place->second.first;
  g.y = place->second.second;
  g.width = it->second.width;
  g.height = it->second.height;
  return g;
}

std::vector<platform::MonitorArea> RecordingWindowHost::monitors() {
  std::lock_guard lock(mutex_);
  return monitor_areas;
}

void RecordingWindowHost::add(std::string label) {
  std::lock_guard lock(mutex_);
  platform::WindowSpec window_spec;
  window_spec.label = label;
  windows_[label] = Window{window_spec, window_spec.width, window_spec.height, std::nullopt};
}

std::optional<RecordingWindowHost::Window> RecordingWindowHost::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RecordingWindowHost::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

} // namespace lm::test
