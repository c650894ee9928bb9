// The registry of running remote-desktop sessions, a managed state created empty at start-up.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace lm::rdp {

// The handle of a running session; its one operation ends the session with a reason.
class ActiveSession {
 public:
  virtual ~ActiveSession() = default;
  virtual void end(std::string_view reason) = 0;
};

struct SessionRegistry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<ActiveSession>> sessions;
};

}  // namespace lm::rdp
