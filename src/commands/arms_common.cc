// Arms shared by every build: get_env_config, and the plain answers (answer.h).
#include "base/json/json.h"
#include "src/commands/answer.h"
#include "src/commands/arms.h"
#include "src/commands/env_config.h"

namespace lm::app {

void answer(platform::PageReply& reply, const Result<std::string>& json_text) {
  if (json_text) {
    reply.resolve(*json_text);
    return;
  }
  reply.reject_text(json_text.error().message);
}

void answer(platform::PageReply& reply, const Result<void>& result) {
  if (result) {
    reply.resolve("null");
    return;
  }
  reply.reject_text(result.error().message);
}

void arm_get_env_config(Invocation& call, AppHandle& app) {
  // Reads no arguments: whatever the page passes is ignored.
  answer(call.reply, Result<std::string>(env_config(app.environment)));
}

} // namespace lm::app
