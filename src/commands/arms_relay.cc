// Arms of the agent-relay commands.
#include "src/agent_relay/relay_commands.h"
#include "src/agent_relay/relay_state.h"
#include "src/build_env/build_env.h"
#include "src/commands/arguments.h"
#include "src/commands/arms.h"

namespace lm::app {
namespace {

void answer_null(platform::PageReply& reply, const Result<void>& result) {
  if (!result) {
    reply.reject_text(result.error().message);
    return;
  }
  reply.resolve("null");
}

}  // namespace

void arm_agent_relay_start(Invocation& call, AppHandle& app) {
  ArgReader args(call.command, call.args);
  std::shared_ptr<relay::AgentRelayState> state;
  std::string device_id;
  std::string auth_token;
  auto read = [&]() -> Result<void> {
    LM_TRY_ASSIGN(state, args.state<relay::AgentRelayState>(app));
    LM_TRY_ASSIGN(device_id, args.text("deviceId"));
    LM_TRY_ASSIGN(auth_token, args.text("authToken"));
    return {};
  }();
  if (!read) {
    call.reply.reject_text(read.error().message);
    return;
  }
  auto started = relay::agent_relay_start(*state, app.platform, device_id, auth_token,
                                          relay::relay_base_url(build_environment_name()));
  wipe(auth_token);
  answer_null(call.reply, started);
}

void arm_agent_relay_stop(Invocation& call, AppHandle& app) {
  ArgReader args(call.command, call.args);
  auto state = args.state<relay::AgentRelayState>(app);
  if (!state) {
    call.reply.reject_text(state.error().message);
    return;
  }
  answer_null(call.reply, relay::agent_relay_stop(**state));
}

}  // namespace lm::app
