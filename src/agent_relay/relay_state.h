// The agent relay's managed state: a mutex over the optional handle of the running relay worker,
// and the settings new workers start with.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "lm-relay/relay_loop.h"

namespace lm::agent_relay {

using TokenDigest = std::array<std::uint8_t, 32>;

// One started worker. The state holds no copy of the access token, only its digest.
struct AgentRelayHandle {
  std::string device_id;      // trimmed
  TokenDigest token_sha256{}; // SHA-256 of the token's bytes as the page passed them
  // The worker's stop flag, shared with its RelayConfig; only ever set to true, from this side.
  std::shared_ptr<std::atomic<bool>> stop;
  // Set by the worker thread as its very last act (the thread itself is detached, never joined).
  std::shared_ptr<const std::atomic<bool>> finished;

  bool has_finished() const { return finished->load(); }
};

// Starts `body` on a new thread that is never joined; the system's reason when none can start.
using WorkerThreadStarter = std::function<Result<void>(std::function<void()> body)>;

// How new workers run. The program keeps the defaults; only test drivers change them (a shorter
// delay unit, a session runner of their own, a thread start that fails).
struct RelayWorkerSettings {
  // run_session empty: the relay session with this process's tool runner.
  relay::RelayLoopOptions loop;
  // Empty: a detached thread named "lm-agent-relay" with the default stack size.
  WorkerThreadStarter start_thread;
};

// Thread rule: `lock` guards `handle` and `poisoned`; `settings` is fixed once commands can run.
struct AgentRelayState {
  std::mutex lock;
  // Set when a command failed while holding the lock; both commands refuse from then on.
  bool poisoned = false;
  std::optional<AgentRelayHandle> handle;
  RelayWorkerSettings settings;
};

} // namespace lm::agent_relay
