// Arms of the agent-relay commands: each reader takes the relay state first, then the command's
// keys in order; the arm is its reader and its body, which runs the command and answers.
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

[[nodiscard]] Result<AgentRelayStartArgs> read_agent_relay_start(const ArgReader& args,
                                                                 const AppHandle& app) {
  AgentRelayStartArgs out;
  LM_TRY_ASSIGN(out.state, args.state<agent_relay::AgentRelayState>(app));
  LM_TRY_ASSIGN(out.device_id, args.text("deviceId"));
  LM_TRY_ASSIGN(out.auth_token, args.text("authToken"));
  return out;
}

struct AgentRelayStopArgs {
  std::shared_ptr<agent_relay::AgentRelayState> state;
};

[[nodiscard]] Result<AgentRelayStopArgs> read_agent_relay_stop(const ArgReader& args,
                                                               const AppHandle& app) {
  AgentRelayStopArgs out;
  LM_TRY_ASSIGN(out.state, args.state<agent_relay::AgentRelayState>(app));
  return out;
}

} // namespace

void arm_agent_relay_start(Invocation& call, AppHandle& app) {
  with_args(call, app, read_agent_relay_start, [&](auto& a) {
    auto started = agent_relay::agent_relay_start(*a.state, app.platform, a.device_id, a.auth_token,
                                                  agent_relay::relay_base_url(app.environment));
    wipe(a.auth_token);
    answer(call.reply, started);
  });
}

void arm_agent_relay_stop(Invocation& call, AppHandle& app) {
  with_args(call, app, read_agent_relay_stop,
            [&](auto& a) { answer(call.reply, agent_relay::agent_relay_stop(*a.state)); });
}

} // namespace lm::app
