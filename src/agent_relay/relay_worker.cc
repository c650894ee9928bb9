#include "src/agent_relay/relay_worker.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "lm-relay/relay_loop.h"
#include "src/agent_relay/relay_session_runner.h"

namespace lm::agent_relay {

void run_agent_relay_thread(relay::RelayConfig config, const relay::RelayLoopOptions& options) {
  auto result = relay::run_agent_relay_loop(config, options);
  if (!result) {
    log::warn(kRelayLogTarget,
              {{"message", "agent-relay handler exited"}, {"error", result.error().to_string()}});
  }
}

Result<void> start_named_detached_thread(std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
    // The name is a diagnostic aid; a refusal changes nothing else.
    pthread_setname_np(thread.native_handle(), kWorkerThreadName);
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(ErrorCode::kUnavailable, e.code().message());
  }
  return {};
}

// ---- the gate ----

Result<void> RelayWorkerGate::submit(Worker worker) {
  std::optional<Worker> replaced;
  {
    std::lock_guard guard(lock_);
    if (live_ < max_live_) {
      ++live_;
    } else {
      replaced = std::exchange(pending_, std::move(worker));
      if (replaced) replaced->dropped();
      return {};
    }
  }
  return start_now(std::move(worker));
}

// Called with a slot already counted in live_; gives it back when the thread does not start.
Result<void> RelayWorkerGate::start_now(Worker worker) {
  auto self = shared_from_this();
  auto body = [self, run = std::move(worker.body)]() mutable {
    run();
    run = nullptr; // what the worker owned goes before its slot is free
    self->worker_ended();
  };
  Result<void> started = [&]() -> Result<void> {
    try {
      return worker.start(std::move(body));
    } catch (...) {
      std::lock_guard guard(lock_);
      --live_;
      throw;
    }
  }();
  if (!started) {
    std::lock_guard guard(lock_);
    --live_;
  }
  return started;
}

void RelayWorkerGate::worker_ended() {
  std::optional<Worker> next;
  {
    std::lock_guard guard(lock_);
    --live_;
    if (!pending_) return;
    next = std::exchange(pending_, std::nullopt);
    ++live_;
  }
  auto dropped = next->dropped;
  try {
    if (start_now(std::move(*next))) return;
  } catch (...) {
    // start_now gave the slot back; the worker is dropped below like any failed start.
  }
  log::warn(kRelayLogTarget, {{"message", "agent-relay worker could not start"}});
  dropped();
}

std::size_t RelayWorkerGate::live() const {
  std::lock_guard guard(lock_);
  return live_;
}

bool RelayWorkerGate::has_pending() const {
  std::lock_guard guard(lock_);
  return pending_.has_value();
}

// ---- one worker ----

Result<void> start_relay_worker(relay::RelayConfig config, const RelayWorkerSettings& settings,
                                const platform::Platform& platform, RelayWorkerGate& gate,
                                const std::shared_ptr<std::atomic<bool>>& finished) {
  relay::RelayLoopOptions options = settings.loop;
  if (options.clock == nullptr) options.clock = platform.clock;
  if (options.clock == nullptr) return fail(ErrorCode::kUnavailable, "no clock in this host");
  if (!options.run_session) {
    if (platform.processes == nullptr)
      return fail(ErrorCode::kUnavailable, "no process launcher in this host");
    // The jobs keep the host's own time, also when the loop is given another clock.
    platform::Clock& job_clock = platform.clock != nullptr ? *platform.clock : *options.clock;
    options.run_session = process_session_runner(*platform.processes, job_clock);
  }
  // std::function needs a copyable callable; the configuration still has one owner, the thread.
  auto owned = std::make_shared<relay::RelayConfig>(std::move(config));
  auto body = [owned, options = std::move(options), finished]() mutable {
    try {
      run_agent_relay_thread(std::move(*owned), options);
    } catch (const std::exception& e) {
      log::error(kRelayLogTarget, {{"message", "agent-relay worker failed"}, {"error", e.what()}});
    } catch (...) {
      log::error(kRelayLogTarget, {{"message", "agent-relay worker failed"}});
    }
    // Everything the worker owns goes before it reports itself finished.
    owned.reset();
    options = {};
    finished->store(true);
  };
  // A worker that never runs still drops its configuration (the token) and reports itself finished.
  auto dropped = [owned, finished]() mutable {
    owned.reset();
    finished->store(true);
  };
  WorkerThreadStarter start =
      settings.start_thread ? settings.start_thread : start_named_detached_thread;
  return gate.submit({std::move(body), std::move(dropped), std::move(start)});
}

} // namespace lm::agent_relay
