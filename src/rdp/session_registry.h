// The registry of running remote-desktop sessions, a managed state created empty at start-up.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lm::rdp {

// The handle of a running session; its one operation ends the session with a reason.
class ActiveSession {
public:
  virtual ~ActiveSession() = default;
  virtual void end(std::string_view reason) = 0;
};

// Running sessions by id (compared byte for byte); an id occurs at most once. Nothing in this
// program starts a session, so the map stays empty. Thread rule: any thread.
class SessionRegistry {
public:
  // Removes and returns the session under `session_id`, or nullptr. The lock is released before
  // the handle is returned, so the caller ends the session outside it.
  std::unique_ptr<ActiveSession> remove(std::string_view session_id) {
    std::unique_ptr<ActiveSession> found;
    {
      std::lock_guard guard(lock_);
      auto it = sessions_.find(std::string(session_id));
      if (it == sessions_.end()) return nullptr;
      found = std::move(it->second);
      sessions_.erase(it);
    }
    return found;
  }

  // Registers a running session; false (and the handle is dropped) when the id is taken.
  bool insert(std::string session_id, std::unique_ptr<ActiveSession> session) {
    std::lock_guard guard(lock_);
    return sessions_.emplace(std::move(session_id), std::move(session)).second;
  }

private:
  std::mutex lock_;
  std::unordered_map<std::string, std::unique_ptr<ActiveSession>> sessions_;
};

} // namespace lm::rdp
