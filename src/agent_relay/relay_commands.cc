#include "src/agent_relay/relay_commands.h"

#include <exception>

#include <openssl/crypto.h>

#include "base/unicode.h"
#include "lm-core/environment.h"
#include "src/agent_relay/relay_worker.h"

namespace lm::agent_relay {
namespace {

constexpr std::string_view kPoisoned = "agent-relay state poisoned";

bool same_digest(const TokenDigest& a, const TokenDigest& b) {
  // Constant time: the digest is derived from the user's access token.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The keep rule: the running worker serves exactly this device and token.
bool keeps_running(const std::optional<AgentRelayHandle>& slot, std::string_view device_id,
                   const TokenDigest& digest) {
  return slot && slot->device_id == device_id && !slot->has_finished() &&
         same_digest(slot->token_sha256, digest);
}

[[nodiscard]] Result<void> start_locked(AgentRelayState& state, const platform::Platform& platform,
                                        std::string device_id, std::string_view auth_token,
                                        const TokenDigest& digest, std::string_view base_url) {
  if (keeps_running(state.handle, device_id, digest)) return {};
  stop_agent_relay_handle(state.handle);

  relay::RelayConfig config;
  config.base_url = std::string(base_url);
  config.auth_token = Secret(std::string(auth_token));
  config.device_id = device_id;
  config.auto_reconnect = true;
  auto stop = config.stop;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  LM_TRY(start_relay_worker(std::move(config), state.settings, platform, *state.workers, finished),
         "failed to start agent-relay thread");
  state.handle =
      AgentRelayHandle{std::move(device_id), digest, std::move(stop), std::move(finished)};
  return {};
}

// Runs `body` under the state's lock. A failure that escapes it (only an allocation failure can)
// leaves the state poisoned for every later call.
template <class Body> [[nodiscard]] Result<void> with_state(AgentRelayState& state, Body&& body) {
  std::lock_guard guard(state.lock);
  if (state.poisoned) return fail(ErrorCode::kInternal, kPoisoned);
  try {
    return body();
  } catch (const std::exception& e) {
    state.poisoned = true;
    return fail(ErrorCode::kInternal, "agent-relay command failed: ", e.what());
  }
}

} // namespace

std::string relay_base_url(std::string_view environment_name) {
  return core::api_base_url(core::parse_environment(environment_name));
}

void stop_agent_relay_handle(std::optional<AgentRelayHandle>& slot) {
  if (!slot) return;
  AgentRelayHandle handle = std::move(*slot);
  slot.reset();
  handle.stop->store(true, std::memory_order_seq_cst);
}

Result<void> agent_relay_start(AgentRelayState& state, const platform::Platform& platform,
                               std::string_view device_id, std::string_view auth_token,
                               std::string_view base_url) {
  std::string trimmed(unicode::trim_white_space(device_id));
  if (trimmed.empty() || trimmed.size() > kMaxDeviceIdBytes)
    return fail(ErrorCode::kInvalidArgument, "invalid device_id");
  if (auth_token.empty() || auth_token.size() > kMaxAuthTokenBytes) {
    return fail(ErrorCode::kInvalidArgument, "invalid auth_token");
  }
  const TokenDigest digest = sha256(auth_token);
  return with_state(state, [&] {
    return start_locked(state, platform, std::move(trimmed), auth_token, digest, base_url);
  });
}

Result<void> agent_relay_stop(AgentRelayState& state) {
  return with_state(state, [&]() -> Result<void> {
    stop_agent_relay_handle(state.handle);
    return {};
  });
}

} // namespace lm::agent_relay
