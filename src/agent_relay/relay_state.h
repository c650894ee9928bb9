// The agent relay's managed state: a mutex over the optional handle of the running relay worker,
// and the settings new workers start with.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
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

// How many relay workers may be alive at once: the current one and those replaced or stopped that
// are still ending (a stop takes effect only when a blocking ticket request or connection attempt
// returns). A start past the bound is never refused: its worker waits, without a thread, as the one
// pending worker and runs as soon as an ending one is gone; a later start replaces it unrun.
inline constexpr std::size_t kMaxLiveRelayWorkers = 4;

// Starts relay worker bodies on threads of their own, at most `max_live` alive at a time.
// Thread rule: any thread; bodies may end on any thread.
class RelayWorkerGate : public std::enable_shared_from_this<RelayWorkerGate> {
public:
  struct Worker {
    std::function<void()> body;
    // Runs instead of `body` when the worker never gets to run: a later submission replaced it
    // while it was pending, or its deferred thread start failed.
    std::function<void()> dropped;
    WorkerThreadStarter start;
  };

  explicit RelayWorkerGate(std::size_t max_live = kMaxLiveRelayWorkers) : max_live_(max_live) {}

  // Starts the worker now when fewer than `max_live` run (failing with the starter's error when
  // that start fails), else makes it the pending one (dropping the previous pending worker).
  [[nodiscard]] Result<void> submit(Worker worker);

  std::size_t live() const;
  bool has_pending() const;

private:
  [[nodiscard]] Result<void> start_now(Worker worker);
  void worker_ended();

  const std::size_t max_live_;
  mutable std::mutex lock_;
  std::size_t live_ = 0; // started and not yet ended
  std::optional<Worker> pending_;
};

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
  // Shared with the running workers, which may outlive the state at process exit.
  std::shared_ptr<RelayWorkerGate> workers = std::make_shared<RelayWorkerGate>();
};

} // namespace lm::agent_relay
