#include "lm-relay/running_tools.h"

#include <utility>

#include "base/never_destroyed.h"

namespace lm::relay {

void RunningTools::Slot::reset() {
  if (tools_ != nullptr) std::exchange(tools_, nullptr)->release(id_);
}

void RunningTools::Slot::attach(platform::ChildProcess& child) {
  std::lock_guard guard(tools_->lock_);
  tools_->slots_[id_] = &child;
}

RunningTools& RunningTools::process() {
  // Never destroyed: job threads may still give their slots back while the process exits.
  static NeverDestroyed<RunningTools> tools;
  return tools.get();
}

std::optional<RunningTools::Slot> RunningTools::reserve() {
  std::lock_guard guard(lock_);
  if (ending_) return std::nullopt;
  const std::uint64_t id = next_id_++;
  slots_.emplace(id, nullptr);
  return Slot(this, id);
}

bool RunningTools::ending() const {
  std::lock_guard guard(lock_);
  return ending_;
}

std::size_t RunningTools::count() const {
  std::lock_guard guard(lock_);
  return slots_.size();
}

void RunningTools::release(std::uint64_t id) {
  {
    std::lock_guard guard(lock_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    // A run that ended its own way while the program ends: what its tool left in the group goes
    // too (the leader is not reaped yet, so the group id is still this tool's).
    if (ending_ && it->second != nullptr)
      (void)it->second->signal_group(platform::StopSignal::kKill);
    slots_.erase(it);
  }
  changed_.notify_all();
}

bool RunningTools::end_all(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  ending_ = true;
  const bool in_time = changed_.wait_until(guard, deadline, [&] { return slots_.empty(); });
  for (auto& [id, child] : slots_) {
    if (child != nullptr) (void)child->signal_group(platform::StopSignal::kKill);
  }
  return in_time;
}

} // namespace lm::relay
