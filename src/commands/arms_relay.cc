// Arms of the agent-relay commands: each table takes the relay state first, then the command's
// keys in order; the arm is its table and its body, which runs the command and answers.
#include "src/agent_relay/relay_commands.h"
#include "src/agent_relay/relay_state.h"
#include "src/commands/answer.h"
#include "src/commands/arguments.h"
#include "src/commands/arms.h"

namespace lm::app {
namespace {

struct AgentRelayStartArgs {
  std::shared_ptr<agent_relay::AgentRelayState> state;
  std::string device_id;
  std::string auth_token;
};
constexpr page_args::Table kAgentRelayStart{
    page_args::state(&AgentRelayStartArgs::state),
    page_args::key("deviceId", &AgentRelayStartArgs::device_id, json::read_text),
    page_args::key("authToken", &AgentRelayStartArgs::auth_token, json::read_text),
};

struct AgentRelayStopArgs {
  std::shared_ptr<agent_relay::AgentRelayState> state;
};
constexpr page_args::Table kAgentRelayStop{page_args::state(&AgentRelayStopArgs::state)};

} // namespace

void arm_agent_relay_start(Invocation& call, AppHandle& app) {
  with_args(call, app, kAgentRelayStart, [&](auto& a) {
    auto started = agent_relay::agent_relay_start(*a.state, app.platform, a.device_id, a.auth_token,
                                                  agent_relay::relay_base_url(app.environment));
    wipe(a.auth_token);
    answer(call.reply, started);
  });
}

void arm_agent_relay_stop(Invocation& call, AppHandle& app) {
  with_args(call, app, kAgentRelayStop,
            [&](auto& a) { answer(call.reply, agent_relay::agent_relay_stop(*a.state)); });
}

} // namespace lm::app
