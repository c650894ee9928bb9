#include "tests/support/fake_shell.h"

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

std::uint64_t FakeShell::listen(std::string event, platform::NativeListener listener) {
  std::uint64_t id = next_++;
  listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

bool FakeShell::set_window_event_handler(std::string_view label,
                                         platform::WindowEventHandler handler) {
  if (!host.exists(label)) return false;
  handlers[std::string(label)] = std::move(handler);
  return true;
}

void FakeShell::raise(std::string_view label, platform::WindowEventKind kind) {
  auto it = handlers.find(label);
  if (it != handlers.end()) it->second(platform::WindowEvent{kind, std::string(label)});
}

void FakeShell::emit_native(std::string_view event, std::string_view payload) {
  for (auto& [id, entry] : listeners) {
    if (entry.first == event) entry.second(payload);
  }
}

} // namespace lm::test
