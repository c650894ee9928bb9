// The shell's managed states: one shared value per type, registered once, injected into commands.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace lm::app {

// Thread rule: any thread.
class StateMap {
public:
  // Registers the value for T; a type already registered keeps its first value (returns false).
  template <class T> bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value, or nullptr when T is not managed.
  template <class T> std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

} // namespace lm::app
