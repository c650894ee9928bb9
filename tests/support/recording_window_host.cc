#include "tests/support/recording_window_host.h"

#include <fmt/format.h>

namespace lm::test {

std::vector<std::string> RecordingWindowHost::labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_)
    out.push_back(label);
  return out;
}

bool RecordingWindowHost::exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Result<void> RecordingWindowHost::create(const platform::WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("create {} {}x{}", spec.label, spec.width, spec.height));
  if (fail_create) return fail(*fail_create);
  if (windows_.contains(spec.label))
    return fail(ErrorCode::kConflict, "a window labelled ", spec.label, " exists");
  windows_[spec.label] = Window{spec, spec.width, spec.height, std::nullopt};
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

void RecordingWindowHost::add(std::string label) {
  std::lock_guard lock(mutex_);
  platform::WindowSpec spec;
  spec.label = label;
  windows_[label] = Window{spec, spec.width, spec.height, std::nullopt};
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

}  // namespace lm::test
