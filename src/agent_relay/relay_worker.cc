#include "src/agent_relay/relay_worker.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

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

Result<void> start_relay_worker(relay::RelayConfig config, const RelayWorkerSettings& settings,
                                const platform::Platform& platform,
                                std::shared_ptr<std::atomic<bool>> finished) {
  relay::RelayLoopOptions options = settings.loop;
  if (options.clock == nullptr) options.clock = platform.clock;
  if (options.clock == nullptr) return fail(ErrorCode::kUnavailable, "no clock in this host");
  if (!options.run_session) {
    if (platform.processes == nullptr)
      return fail(ErrorCode::kUnavailable, "no process launcher in this host");
    options.run_session = process_session_runner(*platform.processes);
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
  WorkerThreadStarter start =
      settings.start_thread ? settings.start_thread : start_named_detached_thread;
  return start(std::move(body));
}

} // namespace lm::agent_relay
