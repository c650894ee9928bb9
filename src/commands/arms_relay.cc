// Arms of the agent-relay commands.
#include "src/agent_relay/relay_state.h"
#include "src/commands/arguments.h"
#include "src/commands/arms.h"
#include "src/commands/error_objects.h"

namespace lm::app {

void arm_agent_relay_start(Invocation& call, AppHandle& app) {
  ArgReader args(call.command, call.args);
  auto read = [&]() -> Result<void> {
    LM_TRY(args.state<relay::AgentRelayState>(app));
    LM_TRY(args.text("deviceId"));
    LM_TRY(args.text("authToken"));
    return {};
  }();
  if (!read) {
    call.responder.reject_text(read.error().message);
    return;
  }
  call.responder.reject_text(not_available_text(call.command));
}

void arm_agent_relay_stop(Invocation& call, AppHandle& app) {
  ArgReader args(call.command, call.args);
  auto state = args.state<relay::AgentRelayState>(app);
  if (!state) {
    call.responder.reject_text(state.error().message);
    return;
  }
  call.responder.reject_text(not_available_text(call.command));
}

}  // namespace lm::app
