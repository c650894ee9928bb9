// Arms of the agent-relay commands.
#include "src/agent_relay/relay_commands.h"
#include "src/agent_relay/relay_state.h"
#include "src/build_env/build_env.h"
#include "src/commands/answer.h"
#include "src/commands/arguments.h"
#include "src/commands/arms.h"

namespace lm::app {
namespace {

struct StartArgs {
  std::shared_ptr<agent_relay::AgentRelayState> state;
  std::string device_id;
  std::string auth_token;
};

// The state, then deviceId and authToken, in the command's order.
Result<StartArgs> read_start_args(const ArgReader& args, const AppHandle& app) {
  StartArgs out;
  LM_TRY_ASSIGN(out.state, args.state<agent_relay::AgentRelayState>(app));
  LM_TRY_ASSIGN(out.device_id, args.text("deviceId"));
  LM_TRY_ASSIGN(out.auth_token, args.text("authToken"));
  return out;
}

} // namespace

void arm_agent_relay_start(Invocation& call, AppHandle& app) {
  auto read = read_start_args(ArgReader(call.command, call.args), app);
  if (!read) {
    call.reply.reject_text(read.error().message);
    return;
  }
  auto started =
      agent_relay::agent_relay_start(*read->state, app.platform, read->device_id, read->auth_token,
                               agent_relay::relay_base_url(build_environment_name()));
  wipe(read->auth_token);
  answer(call.reply, started);
}

void arm_agent_relay_stop(Invocation& call, AppHandle& app) {
  ArgReader args(call.command, call.args);
  auto state = args.state<agent_relay::AgentRelayState>(app);
  if (!state) {
    call.reply.reject_text(state.error().message);
    return;
  }
  answer(call.reply, agent_relay::agent_relay_stop(**state));
}

} // namespace lm::app
